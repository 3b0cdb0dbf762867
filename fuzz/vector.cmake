vantu_fuzzer(vector_fuzz LINK vantu_vector)
