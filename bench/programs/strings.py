# String building by repeated concatenation; the harness checks the length.
# (CPython extends a string with one reference in place, which favours it.)
def build(n):
    s = ""
    i = 0
    while i < n:
        s = s + "x"
        i = i + 1
    return s


result = build(20000)
