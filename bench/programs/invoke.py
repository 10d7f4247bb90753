# The trivial function the host calls: the harness calls it 10^6 times.
def identity(x):
    return x


result = 0
