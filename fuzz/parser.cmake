# The SQL parser over arbitrary bytes.
vantu_fuzzer(parser_fuzz LINK vantu_parser)
