-- A method inherited through 1 level(s) of metatables, called on an instance.
Base = {}
Base.__index = Base
function Base.get(self, v)
    return v + 1
end
D1 = setmetatable({}, Base)
D1.__index = D1

function dispatch(n)
    local o = setmetatable({}, D1)
    local sum = 0
    local i = 0
    while i < n do
        sum = sum + o:get(i % 10)
        i = i + 1
    end
    return sum
end
result = dispatch(1000000)
