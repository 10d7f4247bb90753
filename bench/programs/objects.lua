-- Objects with two typed fields: a metatable whose __newindex checks the
-- type, as ours checks the declared int, then both fields read.
Point = {}
Point.__newindex = function(t, k, v)
    if type(v) ~= "number" then
        error("wrong type for " .. k)
    end
    rawset(t, k, v)
end

function objects(n)
    local sum = 0
    local i = 0
    while i < n do
        local p = setmetatable({}, Point)
        p.x = i % 1000
        p.y = i % 7
        sum = sum + p.x + p.y
        i = i + 1
    end
    return sum
end
result = objects(1000000)
