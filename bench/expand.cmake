# {fmt} is the peer of the template benchmark.
kyrvlt_bench_peer_fmt(bench_expand)
