-- A list field grown by appends, then indexed reads (from 1) and a linear find.
function find(t, v)
    local i = 1
    local n = #t
    while i <= n do
        if t[i] == v then
            return i
        end
        i = i + 1
    end
    return 0
end

function lists(n)
    local box = {}
    box.items = {}
    local i = 0
    while i < n do
        local items = box.items
        items[#items + 1] = i
        i = i + 1
    end
    local sum = 0
    i = 1
    while i <= n do
        sum = sum + box.items[i] % 1000
        i = i + 1
    end
    i = 0
    while i < 10 do
        sum = sum + find(box.items, n - 1 - i * 7)
        i = i + 1
    end
    return sum + #box.items
end
result = lists(100000)
