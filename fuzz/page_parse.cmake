# Random pages through the page header and cell parsers.
vantu_fuzzer(page_parse_fuzz LINK vantu_storage)
