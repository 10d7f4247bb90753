# Counting loop on a function's local: dispatch, integer add and compare.
def count(n):
    i = 0
    while i < n:
        i = i + 1
    return i


result = count(1000000)
