-- Mandelbrot set on a size x size grid: the float path and its compares.
function mandel(size, limit)
    local count = 0
    local y = 0
    while y < size do
        local ci = 2.0 * y / size - 1.0
        local x = 0
        while x < size do
            local cr = 2.0 * x / size - 1.5
            local zr = 0.0
            local zi = 0.0
            local k = 0
            while k < limit and zr * zr + zi * zi <= 4.0 do
                local t = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = t
                k = k + 1
            end
            if k == limit then
                count = count + 1
            end
            x = x + 1
        end
        y = y + 1
    end
    return count
end
result = mandel(100, 100)
