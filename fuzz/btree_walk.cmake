# Mutated small databases through the B-tree cursor and the integrity check.
vantu_fuzzer(btree_walk_fuzz LINK vantu_storage)
