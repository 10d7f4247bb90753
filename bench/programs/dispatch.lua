-- A method inherited through param (1 or 5) levels of metatables, called on
-- an instance.
Base = {}
Base.__index = Base
function Base.get(self, v)
    return v + 1
end
D1 = setmetatable({}, Base)
D1.__index = D1
D2 = setmetatable({}, D1)
D2.__index = D2
D3 = setmetatable({}, D2)
D3.__index = D3
D4 = setmetatable({}, D3)
D4.__index = D4
D5 = setmetatable({}, D4)
D5.__index = D5

function dispatch(n, depth)
    local o
    if depth == 1 then
        o = setmetatable({}, D1)
    else
        o = setmetatable({}, D5)
    end
    local sum = 0
    local i = 0
    while i < n do
        sum = sum + o:get(i % 10)
        i = i + 1
    end
    return sum
end
result = dispatch(1000000, param)
