# A method inherited through 1 level(s) of classes, called on an instance.
class Base:
    def get(self, v):
        return v + 1


class D1(Base):
    pass


def dispatch(n):
    o = D1()
    sum = 0
    i = 0
    while i < n:
        sum = sum + o.get(i % 10)
        i = i + 1
    return sum


result = dispatch(1000000)
