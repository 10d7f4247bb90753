# Recursive fib(param): calls, returns and a global name lookup per call.
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


result = fib(param)
