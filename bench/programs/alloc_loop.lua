-- Integer, float and boolean operations only, in one loop without branches.
function spin(n)
    local i = 0
    local c = 0
    local d = 0.0
    local b = false
    while i < n do
        d = d * 0.5 + 1.0
        b = not (d > 1.5)
        c = c + i % 3
        i = i + 1
    end
    return c + i
end
result = spin(param)
