# An exception raised and caught by its handler, in a loop.
class Oops(Exception):
    pass


def exceptions(n):
    c = 0
    i = 0
    while i < n:
        try:
            raise Oops
        except Oops:
            c = c + 1
        i = i + 1
    return c


result = exceptions(100000)
