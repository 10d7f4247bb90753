-- An error raised and caught by pcall, in a loop.
function oops()
    error("Oops", 0)
end

function exceptions(n)
    local c = 0
    local i = 0
    while i < n do
        local ok, e = pcall(oops)
        if not ok and e == "Oops" then
            c = c + 1
        end
        i = i + 1
    end
    return c
end
result = exceptions(100000)
