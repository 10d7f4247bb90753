-- Counting loop at chunk level on a global variable.
i = 0
while i < 1000000 do
    i = i + 1
end
result = i
