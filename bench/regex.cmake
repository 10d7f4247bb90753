# RE2 and PCRE2 are the peers of the regular-expression benchmark (Debian:
# libre2-dev, libpcre2-dev); scripts/setup --bench installs them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KYR_REGEX_PEERS REQUIRED IMPORTED_TARGET re2 libpcre2-8)
target_link_libraries(bench_regex PRIVATE PkgConfig::KYR_REGEX_PEERS)
