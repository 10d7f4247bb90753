-- String building by repeated concatenation; the harness checks the length.
function build(n)
    local s = ""
    local i = 0
    while i < n do
        s = s .. "x"
        i = i + 1
    end
    return s
end
result = build(20000)
