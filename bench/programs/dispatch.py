# A method inherited through param (1 or 5) levels of classes, called on an
# instance.
class Base:
    def get(self, v):
        return v + 1


class D1(Base):
    pass


class D2(D1):
    pass


class D3(D2):
    pass


class D4(D3):
    pass


class D5(D4):
    pass


def dispatch(n, depth):
    if depth == 1:
        o = D1()
    else:
        o = D5()
    sum = 0
    i = 0
    while i < n:
        sum = sum + o.get(i % 10)
        i = i + 1
    return sum


result = dispatch(1000000, param)
