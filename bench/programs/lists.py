# A list attribute grown by appends, then indexed reads and index() (its
# result plus one, as the others count from 1).
class Box:
    pass


def lists(n):
    box = Box()
    box.items = []
    i = 0
    while i < n:
        box.items.append(i)
        i = i + 1
    sum = 0
    i = 0
    while i < n:
        sum = sum + box.items[i] % 1000
        i = i + 1
    i = 0
    while i < 10:
        sum = sum + box.items.index(n - 1 - i * 7) + 1
        i = i + 1
    return sum + len(box.items)


result = lists(100000)
