# Hostile texts through printf, the date and time functions, the time extension's parser and BLOB
# reader, and the UUID parser.
vantu_fuzzer(functions_fuzz LINK vantu_functions)
