# Counting loop at module level on a module global.
i = 0
while i < 1000000:
    i = i + 1
result = i
