# {fmt} is a peer of the text stream benchmark.
kyrvlt_bench_peer_fmt(bench_text_stream)
