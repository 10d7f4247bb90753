-- Recursive fib(param) through a global function (looked up by name, as ours).
function fib(n)
    if n < 2 then
        return n
    end
    return fib(n - 1) + fib(n - 2)
end
result = fib(param)
