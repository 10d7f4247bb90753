# Integer, float and boolean operations only, in one loop without branches.
def spin(n):
    i = 0
    c = 0
    d = 0.0
    b = False
    while i < n:
        d = d * 0.5 + 1.0
        b = not (d > 1.5)
        c = c + i % 3
        i = i + 1
    return c + i


result = spin(param)
