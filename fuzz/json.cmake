vantu_fuzzer(json_fuzz LINK vantu_json)
