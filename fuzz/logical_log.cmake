vantu_fuzzer(logical_log_fuzz LINK vantu_mvcc)
