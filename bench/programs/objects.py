# Objects with two typed attributes: __setattr__ checks the type, as ours
# checks the declared int, then both attributes read.
class Point:
    __slots__ = ("x", "y")

    def __setattr__(self, name, value):
        if type(value) is not int:
            raise TypeError(name)
        object.__setattr__(self, name, value)


def objects(n):
    sum = 0
    i = 0
    while i < n:
        p = Point()
        p.x = i % 1000
        p.y = i % 7
        sum = sum + p.x + p.y
        i = i + 1
    return sum


result = objects(1000000)
