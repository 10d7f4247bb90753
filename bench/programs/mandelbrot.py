# Mandelbrot set on a size x size grid: the float path and its compares.
def mandel(size, limit):
    count = 0
    y = 0
    while y < size:
        ci = 2.0 * y / size - 1.0
        x = 0
        while x < size:
            cr = 2.0 * x / size - 1.5
            zr = 0.0
            zi = 0.0
            k = 0
            while k < limit and zr * zr + zi * zi <= 4.0:
                t = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = t
                k = k + 1
            if k == limit:
                count = count + 1
            x = x + 1
        y = y + 1
    return count


result = mandel(100, 100)
