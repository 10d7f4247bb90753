-- Counting loop on a function's local: dispatch, integer add and compare.
function count(n)
    local i = 0
    while i < n do
        i = i + 1
    end
    return i
end
result = count(1000000)
