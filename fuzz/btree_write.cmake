# B-tree writes (inserts, deletes, overwrites, clearing) on built and damaged databases.
vantu_fuzzer(btree_write_fuzz LINK vantu_storage)
