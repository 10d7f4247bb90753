-- The trivial function the host calls: the harness calls it 10^6 times.
function identity(x)
    return x
end
result = 0
