// The instruction set, as one table. Every instruction is one row:
//
//   X(Name, snake_name, "ExplainName", fields)
//
// where fields is a run of F(type, field, column): the operand's C++ type, its name, and the EXPLAIN
// column that shows it (P1, P2, P3, P4, P5, or NA for operands EXPLAIN does not show; several P4
// operands are joined with ","). From this table come the `Opcode` enumeration (the row's position
// is its discriminant, except the two VACUUM rows, which keep their fixed values 201 and 202), the
// operand structs `insn::Name`, the `Insn` holder, the opcode names, the handler declarations
// `op_<snake_name>` (AggValue shares op_agg_final), the dispatch table and the EXPLAIN rendering.
//
// Invariant: adding an instruction means adding one row here and one handler; nothing else lists
// instructions. Operand types owned by other parts of the engine that this header cannot see are
// held as shared handles to forward-declared types.
// Header only; no state.
#pragma once

// clang-format off
#define VANTU_CMP_FIELDS(F) \
  F(uint32_t, lhs, P1) F(uint32_t, rhs, P3) F(BranchOffset, target_pc, P2) F(CmpInsFlags, flags, P5) \
  F(std::optional<CollationSeq>, collation, P4)
#define VANTU_BIN_FIELDS(F) F(uint32_t, lhs, P1) F(uint32_t, rhs, P2) F(uint32_t, dest, P3)

#define VANTU_INSN_LIST(X, F) VANTU_INSN_LIST_SEQUENTIAL(X, F) VANTU_INSN_LIST_FIXED(X, F)

// Rows whose discriminant is their position.
#define VANTU_INSN_LIST_SEQUENTIAL(X, F) \
  X(Add, add, "Add", VANTU_BIN_FIELDS(F)) \
  X(AddColumn, add_column, "AddColumn", F(uint32_t, db, P1) F(std::string, table, P4) \
    F(std::shared_ptr<const schema::Column>, column, NA) F(std::shared_ptr<const CheckConstraintList>, check_constraints, NA) \
    F(std::shared_ptr<const ForeignKeyList>, foreign_keys, NA)) \
  X(AddImm, add_imm, "AddImm", F(uint32_t, reg, P1) F(int64_t, value, P2)) \
  X(AddSequence, add_sequence, "AddSequence", F(uint32_t, db, P1) F(std::string, name, P4) F(int64_t, start, P2) \
    F(int64_t, increment, P3) F(int64_t, min_value, NA) F(int64_t, max_value, NA) F(bool, cycle, P5)) \
  X(AddType, add_type, "AddType", F(uint32_t, db, P1) F(std::string, sql, P4)) \
  X(Affinity, affinity, "Affinity", F(uint32_t, start_reg, P1) F(uint32_t, count, P2) F(std::string, affinities, P4)) \
  X(AggFinal, agg_final, "AggFinal", F(uint32_t, reg, P1) F(std::shared_ptr<const AccumulatorFunc>, func, NA)) \
  X(AggStep, agg_step, "AggStep", F(uint32_t, acc_reg, P3) F(uint32_t, col, P2) F(uint32_t, delimiter, P1) \
    F(std::shared_ptr<const AccumulatorFunc>, func, NA) F(std::shared_ptr<const SortComparatorType>, comparator, NA)) \
  X(AggValue, agg_final, "AggValue", F(uint32_t, acc_reg, P1) F(uint32_t, dest_reg, P3) \
    F(std::shared_ptr<const AccumulatorFunc>, func, NA)) \
  X(AlterColumn, alter_column, "AlterColumn", F(uint32_t, db, P1) F(std::string, table, P4) F(uint32_t, column_index, P2) \
    F(std::shared_ptr<const schema::Column>, definition, NA) F(bool, rename, P5)) \
  X(And, and, "And", VANTU_BIN_FIELDS(F)) \
  X(ArrayConcat, array_concat, "ArrayConcat", VANTU_BIN_FIELDS(F)) \
  X(ArrayDecode, array_decode, "ArrayDecode", F(uint32_t, reg, P1)) \
  X(ArrayElement, array_element, "ArrayElement", F(uint32_t, array_reg, P1) F(uint32_t, index_reg, P2) F(uint32_t, dest, P3)) \
  X(ArrayEncode, array_encode, "ArrayEncode", F(uint32_t, reg, P1) F(::vantu::core::Affinity, element_affinity, P2) \
    F(std::string, element_type, P4) F(std::string, table_name, NA) F(std::string, col_name, NA)) \
  X(ArrayLength, array_length, "ArrayLength", F(uint32_t, reg, P1) F(uint32_t, dest, P2)) \
  X(ArraySetElement, array_set_element, "ArraySetElement", F(uint32_t, array_reg, P1) F(uint32_t, index_reg, P2) \
    F(uint32_t, value_reg, P3) F(uint32_t, dest, P5)) \
  X(ArraySlice, array_slice, "ArraySlice", F(uint32_t, array_reg, P1) F(uint32_t, start_reg, P2) F(uint32_t, end_reg, P3) \
    F(uint32_t, dest, P5)) \
  X(AutoCommit, auto_commit, "AutoCommit", F(bool, auto_commit, P1) F(bool, rollback, P2)) \
  X(BeginSubrtn, begin_subrtn, "BeginSubrtn", F(uint32_t, dest, P2) F(std::optional<uint32_t>, dest_end, P3)) \
  X(BitAnd, bit_and, "BitAnd", VANTU_BIN_FIELDS(F)) \
  X(BitNot, bit_not, "BitNot", F(uint32_t, reg, P1) F(uint32_t, dest, P2)) \
  X(BitOr, bit_or, "BitOr", VANTU_BIN_FIELDS(F)) \
  X(Blob, blob, "Blob", F(std::vector<uint8_t>, value, P4) F(uint32_t, dest, P2)) \
  X(Cast, cast, "Cast", F(uint32_t, reg, P1) F(::vantu::core::Affinity, affinity, P2)) \
  X(Checkpoint, checkpoint, "Checkpoint", F(uint32_t, database, P1) F(std::shared_ptr<const CheckpointMode>, checkpoint_mode, NA) \
    F(uint32_t, dest, P3)) \
  X(ClearBtree, clear_btree, "ClearBtree", F(uint32_t, db, P2) F(int64_t, root, P1) F(std::string, table_name, P4)) \
  X(Close, close, "Close", F(CursorID, cursor_id, P1)) \
  X(CollSeq, coll_seq, "CollSeq", F(std::optional<uint32_t>, reg, P1) F(CollationSeq, collation, P4)) \
  X(Column, column, "Column", F(CursorID, cursor_id, P1) F(uint32_t, column, P2) F(uint32_t, dest, P3) \
    F(std::optional<Value>, default_, P4)) \
  X(ColumnHasField, column_has_field, "ColumnHasField", F(CursorID, cursor_id, P1) F(uint32_t, column, P3) \
    F(BranchOffset, target_pc, P2)) \
  X(Compare, compare, "Compare", F(uint32_t, start_reg_a, P1) F(uint32_t, start_reg_b, P2) F(uint32_t, count, P3) \
    F(std::vector<KeyInfo>, key_info, P4)) \
  X(Concat, concat, "Concat", VANTU_BIN_FIELDS(F)) \
  X(Copy, copy, "Copy", F(uint32_t, src_reg, P1) F(uint32_t, dst_reg, P2) F(uint32_t, extra_amount, P3) \
    F(bool, shallow, P5)) \
  X(Count, count, "Count", F(CursorID, cursor_id, P1) F(uint32_t, target_reg, P2) F(bool, exact, P3)) \
  X(CreateBtree, create_btree, "CreateBtree", F(uint32_t, db, P1) F(uint32_t, root, P2) F(uint32_t, flags, P3)) \
  X(DecrJumpZero, decr_jump_zero, "DecrJumpZero", F(uint32_t, reg, P1) F(BranchOffset, target_pc, P2)) \
  X(DeferredSeek, deferred_seek, "DeferredSeek", F(CursorID, index_cursor_id, P1) F(CursorID, table_cursor_id, P3)) \
  X(Delete, delete, "Delete", F(CursorID, cursor_id, P1) F(std::string, table_name, P4) F(bool, is_part_of_update, P5)) \
  X(Destroy, destroy, "Destroy", F(uint32_t, db, P3) F(int64_t, root, P1) F(uint32_t, former_root_reg, P2) F(bool, is_temp, P5)) \
  X(Divide, divide, "Divide", VANTU_BIN_FIELDS(F)) \
  X(DropColumn, drop_column, "DropColumn", F(uint32_t, db, P1) F(std::string, table, P4) F(uint32_t, column_index, P2)) \
  X(DropIndex, drop_index, "DropIndex", F(uint32_t, db, P1) F(std::shared_ptr<const schema::Index>, index, NA)) \
  X(DropSequence, drop_sequence, "DropSequence", F(uint32_t, db, P1) F(std::string, seq_name, P4)) \
  X(DropTable, drop_table, "DropTable", F(uint32_t, db, P1) F(uint32_t, _p2, P2) F(uint32_t, _p3, P3) F(std::string, table_name, P4)) \
  X(DropTrigger, drop_trigger, "DropTrigger", F(uint32_t, db, P1) F(std::string, trigger_name, P4)) \
  X(DropType, drop_type, "DropType", F(uint32_t, db, P1) F(std::string, type_name, P4)) \
  X(DropView, drop_view, "DropView", F(uint32_t, db, P1) F(std::string, view_name, P4)) \
  X(EndCoroutine, end_coroutine, "EndCoroutine", F(uint32_t, yield_reg, P1)) \
  X(Eq, eq, "Eq", VANTU_CMP_FIELDS(F)) \
  X(Explain, explain, "Explain", F(uint32_t, p1, P1) F(std::optional<uint32_t>, p2, P2) F(std::string, detail, P4)) \
  X(Filter, filter, "Filter", F(CursorID, cursor_id, P1) F(BranchOffset, target_pc, P2) F(uint32_t, key_reg, P3) \
    F(uint32_t, num_keys, P5)) \
  X(FilterAdd, filter_add, "FilterAdd", F(CursorID, cursor_id, P1) F(uint32_t, key_reg, P3) F(uint32_t, num_keys, P5)) \
  X(FkCheck, fk_check, "FkCheck", F(bool, deferred, P1)) \
  X(FkCounter, fk_counter, "FkCounter", F(int64_t, increment_value, P2) F(bool, deferred, P1)) \
  X(FkIfZero, fk_if_zero, "FkIfZero", F(bool, deferred, P1) F(BranchOffset, target_pc, P2)) \
  X(Found, found, "Found", F(CursorID, cursor_id, P1) F(BranchOffset, target_pc, P2) F(uint32_t, record_reg, P3) \
    F(uint32_t, num_regs, P5)) \
  X(Function, function, "Function", F(uint32_t, constant_mask, P1) F(uint32_t, start_reg, P2) F(uint32_t, dest, P3) \
    F(std::shared_ptr<const FuncCtx>, func, NA)) \
  X(Ge, ge, "Ge", VANTU_CMP_FIELDS(F)) \
  X(Gosub, gosub, "Gosub", F(BranchOffset, target_pc, P2) F(uint32_t, return_reg, P1)) \
  X(Goto, goto, "Goto", F(BranchOffset, target_pc, P2)) \
  X(Gt, gt, "Gt", VANTU_CMP_FIELDS(F)) \
  X(Halt, halt, "Halt", F(int64_t, err_code, P1) F(std::string, description, P4) \
    F(std::optional<parser::ast::ResolveType>, on_error, P2) F(std::optional<uint32_t>, description_reg, P3)) \
  X(HaltIfNull, halt_if_null, "HaltIfNull", F(uint32_t, target_reg, P3) F(std::string, description, P4) F(int64_t, err_code, P1)) \
  X(HashBuild, hash_build, "HashBuild", F(HashBuildData, data, ALL)) \
  X(HashBuildFinalize, hash_build_finalize, "HashBuildFinalize", F(uint32_t, hash_table_id, P1)) \
  X(HashClear, hash_clear, "HashClear", F(uint32_t, hash_table_id, P1)) \
  X(HashClose, hash_close, "HashClose", F(uint32_t, hash_table_id, P1)) \
  X(HashDistinct, hash_distinct, "HashDistinct", F(HashDistinctData, data, ALL)) \
  X(HashDistinctCount, hash_distinct_count, "HashDistinctCount", F(uint32_t, hash_table_id, P1) F(uint32_t, acc_reg, P2)) \
  X(HashGraceAdvancePartition, hash_grace_advance_partition, "HashGraceAdvPart", F(uint16_t, hash_table_id, P1) \
    F(BranchOffset, target_pc, P2)) \
  X(HashGraceInit, hash_grace_init, "HashGraceInit", F(uint16_t, hash_table_id, P1) F(BranchOffset, target_pc, P2)) \
  X(HashGraceLoadPartition, hash_grace_load_partition, "HashGraceLoadPart", F(uint16_t, hash_table_id, P1) \
    F(BranchOffset, target_pc, P2)) \
  X(HashGraceNextProbe, hash_grace_next_probe, "HashGraceNextProbe", F(uint16_t, hash_table_id, P1) \
    F(uint16_t, key_start_reg, P3) F(uint16_t, num_keys, P5) F(uint16_t, probe_rowid_dest, NA) F(BranchOffset, target_pc, P2)) \
  X(HashMarkMatched, hash_mark_matched, "HashMarkMatched", F(uint32_t, hash_table_id, P1)) \
  X(HashNext, hash_next, "HashNext", F(uint32_t, hash_table_id, P1) F(uint32_t, dest_reg, P3) F(BranchOffset, target_pc, P2) \
    F(std::optional<uint32_t>, payload_dest_reg, NA) F(uint32_t, num_payload, P5)) \
  X(HashNextUnmatched, hash_next_unmatched, "HashNextUnmatched", F(uint32_t, hash_table_id, P1) F(uint32_t, dest_reg, P3) \
    F(BranchOffset, target_pc, P2) F(std::optional<uint32_t>, payload_dest_reg, NA) F(uint32_t, num_payload, P5)) \
  X(HashProbe, hash_probe, "HashProbe", F(uint16_t, hash_table_id, P1) F(uint16_t, key_start_reg, NA) \
    F(uint16_t, num_keys, P5) F(uint16_t, dest_reg, P3) F(BranchOffset, target_pc, P2) \
    F(std::optional<uint16_t>, payload_dest_reg, NA) F(uint16_t, num_payload, NA) F(std::optional<uint16_t>, probe_rowid_reg, NA) \
    F(BranchOffset, deferred_pc, NA)) \
  X(HashResetMatched, hash_reset_matched, "HashResetMatched", F(uint32_t, hash_table_id, P1)) \
  X(HashScanUnmatched, hash_scan_unmatched, "HashScanUnmatched", F(uint32_t, hash_table_id, P1) F(uint32_t, dest_reg, P3) \
    F(BranchOffset, target_pc, P2) F(std::optional<uint32_t>, payload_dest_reg, NA) F(uint32_t, num_payload, P5)) \
  X(IdxDelete, idx_delete, "IdxDelete", F(uint32_t, start_reg, P2) F(uint32_t, num_regs, P3) F(CursorID, cursor_id, P1) \
    F(bool, raise_error_if_no_matching_entry, P5)) \
  X(IdxGE, idx_ge, "IdxGE", F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) F(BranchOffset, target_pc, P2)) \
  X(IdxGT, idx_gt, "IdxGT", F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) F(BranchOffset, target_pc, P2)) \
  X(IdxInsert, idx_insert, "IdxInsert", F(CursorID, cursor_id, P1) F(uint32_t, record_reg, P2) \
    F(std::optional<uint32_t>, unpacked_start, P3) F(std::optional<uint32_t>, unpacked_count, NA) F(uint8_t, flags, P5)) \
  X(IdxLE, idx_le, "IdxLE", F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) F(BranchOffset, target_pc, P2)) \
  X(IdxLT, idx_lt, "IdxLT", F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) F(BranchOffset, target_pc, P2)) \
  X(IdxRowId, idx_row_id, "IdxRowId", F(CursorID, cursor_id, P1) F(uint32_t, dest, P2)) \
  X(If, if, "If", F(uint32_t, reg, P1) F(BranchOffset, target_pc, P2) F(bool, jump_if_null, P3)) \
  X(IfNot, if_not, "IfNot", F(uint32_t, reg, P1) F(BranchOffset, target_pc, P2) F(bool, jump_if_null, P3)) \
  X(IfPos, if_pos, "IfPos", F(uint32_t, reg, P1) F(BranchOffset, target_pc, P2) F(int64_t, decrement_by, P3)) \
  X(IndexMethodCreate, index_method_create, "IndexMethodCreate", F(uint32_t, db, P2) F(CursorID, cursor_id, P1)) \
  X(IndexMethodDestroy, index_method_destroy, "IndexMethodDestroy", F(uint32_t, db, P2) F(CursorID, cursor_id, P1)) \
  X(IndexMethodOptimize, index_method_optimize, "IndexMethodOptimize", F(uint32_t, db, P2) F(CursorID, cursor_id, P1)) \
  X(IndexMethodQuery, index_method_query, "IndexMethodQuery", F(uint32_t, db, NA) F(CursorID, cursor_id, P1) \
    F(uint32_t, start_reg, P3) F(uint32_t, count_reg, P5) F(BranchOffset, pc_if_empty, P2)) \
  X(Init, init, "Init", F(BranchOffset, target_pc, P2)) \
  X(InitCdcVersion, init_cdc_version, "InitCdcVersion", F(std::string, cdc_table_name, P4) \
    F(std::shared_ptr<const CdcVersion>, version, NA) F(std::string, cdc_mode, P4)) \
  X(InitCoroutine, init_coroutine, "InitCoroutine", F(uint32_t, yield_reg, P1) F(BranchOffset, jump_on_definition, P2) \
    F(BranchOffset, start_offset, P3)) \
  X(Insert, insert, "Insert", F(CursorID, cursor, P1) F(uint32_t, key_reg, P3) F(uint32_t, record_reg, P2) \
    F(InsertFlags, flag, P5) F(std::string, table_name, P4)) \
  X(Integer, integer, "Integer", F(int64_t, value, P1) F(uint32_t, dest, P2)) \
  X(IntegrityCk, integrity_check, "IntegrityCk", F(uint32_t, db, P5) F(uint32_t, max_errors, P3) \
    F(std::vector<int64_t>, roots, P4) F(std::vector<int64_t>, dropped_roots, NA) F(uint32_t, message_register, P1)) \
  X(IsNull, is_null, "IsNull", F(uint32_t, reg, P1) F(BranchOffset, target_pc, P2)) \
  X(IsTrue, is_true, "IsTrue", F(uint32_t, reg, P1) F(uint32_t, dest, P2) F(int64_t, null_value, P3) F(bool, invert, P5)) \
  X(JournalMode, journal_mode, "JournalMode", F(uint32_t, db, P1) F(uint32_t, dest, P2) F(std::optional<std::string>, new_mode, P4)) \
  X(Jump, jump, "Jump", F(BranchOffset, target_pc_lt, P1) F(BranchOffset, target_pc_eq, P2) F(BranchOffset, target_pc_gt, P3)) \
  X(Last, last, "Last", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_empty, P2)) \
  X(Le, le, "Le", VANTU_CMP_FIELDS(F)) \
  X(Lt, lt, "Lt", VANTU_CMP_FIELDS(F)) \
  X(MakeArray, make_array, "MakeArray", F(uint32_t, start_reg, P1) F(uint32_t, count, P2) F(uint32_t, dest, P3)) \
  X(MakeArrayDynamic, make_array_dynamic, "MakeArrayDynamic", F(uint32_t, start_reg, P1) F(uint32_t, count_reg, P2) F(uint32_t, dest, P3)) \
  X(MakeRecord, make_record, "MakeRecord", F(uint16_t, start_reg, P1) F(uint16_t, count, P2) F(uint16_t, dest_reg, P3) \
    F(std::optional<std::string>, index_name, NA) F(std::optional<std::string>, affinity_str, P4)) \
  X(MaxPgcnt, max_pgcnt, "MaxPgcnt", F(uint32_t, db, P1) F(uint32_t, dest, P2) F(uint64_t, new_max, P3)) \
  X(MemMax, mem_max, "MemMax", F(uint32_t, dest_reg, P1) F(uint32_t, src_reg, P2)) \
  X(Move, move, "Move", F(uint32_t, source_reg, P1) F(uint32_t, dest_reg, P2) F(uint32_t, count, P3)) \
  X(Multiply, multiply, "Multiply", VANTU_BIN_FIELDS(F)) \
  X(MustBeInt, must_be_int, "MustBeInt", F(uint32_t, reg, P1) F(BranchOffset, target_pc, P2)) \
  X(Ne, ne, "Ne", VANTU_CMP_FIELDS(F)) \
  X(NewRowid, new_rowid, "NewRowid", F(CursorID, cursor, P1) F(uint32_t, rowid_reg, P2) F(uint32_t, prev_largest_reg, P3)) \
  X(Next, next, "Next", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_next, P2)) \
  X(NoConflict, no_conflict, "NoConflict", F(CursorID, cursor_id, P1) F(BranchOffset, target_pc, P2) F(uint32_t, record_reg, P3) \
    F(uint32_t, num_regs, P5)) \
  X(Noop, noop, "Noop", ) \
  X(Not, not, "Not", F(uint32_t, reg, P1) F(uint32_t, dest, P2)) \
  X(NotExists, not_exists, "NotExists", F(CursorID, cursor, P1) F(uint32_t, rowid_reg, P3) F(BranchOffset, target_pc, P2)) \
  X(NotFound, not_found, "NotFound", F(CursorID, cursor_id, P1) F(BranchOffset, target_pc, P2) F(uint32_t, record_reg, P3) \
    F(uint32_t, num_regs, P5)) \
  X(NotNull, not_null, "NotNull", F(uint32_t, reg, P1) F(BranchOffset, target_pc, P2)) \
  X(Null, null, "Null", F(uint32_t, dest, P2) F(std::optional<uint32_t>, dest_end, P3)) \
  X(NullRow, null_row, "NullRow", F(CursorID, cursor_id, P1)) \
  X(OffsetLimit, offset_limit, "OffsetLimit", F(uint32_t, limit_reg, P1) F(uint32_t, combined_reg, P2) F(uint32_t, offset_reg, P3)) \
  X(Once, once, "Once", F(BranchOffset, target_pc_when_reentered, P2)) \
  X(OpenAutoindex, open_autoindex, "OpenAutoindex", F(CursorID, cursor_id, P1)) \
  X(OpenDup, open_dup, "OpenDup", F(CursorID, new_cursor_id, P1) F(CursorID, original_cursor_id, P2)) \
  X(OpenEphemeral, open_ephemeral, "OpenEphemeral", F(CursorID, cursor_id, P1) F(bool, is_table, P2)) \
  X(OpenPseudo, open_pseudo, "OpenPseudo", F(CursorID, cursor_id, P1) F(uint32_t, content_reg, P2) F(uint32_t, num_fields, P3)) \
  X(OpenRead, open_read, "OpenRead", F(CursorID, cursor_id, P1) F(RegisterOrLiteral, root_page, P2) F(uint32_t, db, P3)) \
  X(OpenWrite, open_write, "OpenWrite", F(CursorID, cursor_id, P1) F(RegisterOrLiteral, root_page, P2) F(uint32_t, db, P3)) \
  X(Or, or, "Or", VANTU_BIN_FIELDS(F)) \
  X(PageCount, page_count, "PageCount", F(uint32_t, db, P1) F(uint32_t, dest, P2)) \
  X(ParseSchema, parse_schema_step, "ParseSchema", F(uint32_t, db, P1) F(std::optional<std::string>, where_clause, P4)) \
  X(PopulateMaterializedViews, populate_materialized_views, "PopulateMaterializedViews", \
    F(ViewCursorList, cursors, P4)) \
  X(Prev, prev, "Prev", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_prev, P2)) \
  X(Program, program, "Program", F(std::vector<uint32_t>, param_registers, NA) F(Subprogram, program, P4) \
    F(BranchOffset, ignore_jump_target, P2)) \
  X(ReadCookie, read_cookie, "ReadCookie", F(uint32_t, db, P1) F(uint32_t, dest, P2) F(Cookie, cookie, P3)) \
  X(Real, real, "Real", F(double, value, P4) F(uint32_t, dest, P2)) \
  X(RealAffinity, real_affinity, "RealAffinity", F(uint32_t, reg, P1)) \
  X(RegCopyOffset, reg_copy_offset, "RegCopyOffset", F(uint32_t, src, P1) F(uint32_t, base, P2) F(uint32_t, offset_reg, P3)) \
  X(Remainder, remainder, "Remainder", VANTU_BIN_FIELDS(F)) \
  X(RenameTable, rename_table, "RenameTable", F(uint32_t, db, P1) F(std::string, from, P4) F(std::string, to, P4)) \
  X(ResetCount, reset_count, "ResetCount", ) \
  X(ResetSorter, reset_sorter, "ResetSorter", F(CursorID, cursor_id, P1)) \
  X(ResultRow, result_row, "ResultRow", F(uint32_t, start_reg, P1) F(uint32_t, count, P2)) \
  X(Return, return, "Return", F(uint32_t, return_reg, P1) F(bool, can_fallthrough, P3)) \
  X(Rewind, rewind, "Rewind", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_empty, P2)) \
  X(RowData, row_data, "RowData", F(CursorID, cursor_id, P1) F(uint32_t, dest, P2)) \
  X(RowId, row_id, "RowId", F(CursorID, cursor_id, P1) F(uint32_t, dest, P2)) \
  X(RowSetAdd, rowset_add, "RowSetAdd", F(uint32_t, rowset_reg, P1) F(uint32_t, value_reg, P2)) \
  X(RowSetRead, rowset_read, "RowSetRead", F(uint32_t, rowset_reg, P1) F(BranchOffset, pc_if_empty, P2) F(uint32_t, dest_reg, P3)) \
  X(RowSetTest, rowset_test, "RowSetTest", F(uint32_t, rowset_reg, P1) F(BranchOffset, pc_if_found, P2) F(uint32_t, value_reg, P3) \
    F(int32_t, batch, P5)) \
  X(Savepoint, savepoint, "Savepoint", F(SavepointOp, op, P1) F(std::string, name, P4)) \
  X(SeekEnd, seek_end, "SeekEnd", F(CursorID, cursor_id, P1)) \
  X(SeekGE, seek_ge, "SeekGE", F(bool, is_index, NA) F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) \
    F(BranchOffset, target_pc, P2) F(bool, eq_only, NA)) \
  X(SeekGT, seek_gt, "SeekGT", F(bool, is_index, NA) F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) \
    F(BranchOffset, target_pc, P2)) \
  X(SeekLE, seek_le, "SeekLE", F(bool, is_index, NA) F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) \
    F(BranchOffset, target_pc, P2) F(bool, eq_only, NA)) \
  X(SeekLT, seek_lt, "SeekLT", F(bool, is_index, NA) F(CursorID, cursor_id, P1) F(uint32_t, start_reg, P3) F(uint32_t, num_regs, P5) \
    F(BranchOffset, target_pc, P2)) \
  X(SeekRowid, seek_rowid, "SeekRowid", F(CursorID, cursor_id, P1) F(uint32_t, src_reg, P3) F(BranchOffset, target_pc, P2)) \
  X(Sequence, sequence, "Sequence", F(CursorID, cursor_id, P1) F(uint32_t, target_reg, P2)) \
  X(SequenceBeginInnerTx, sequence_begin_inner_tx, "SequenceBeginInnerTx", F(uint32_t, db, P1) F(uint32_t, path_kind_reg, P2) \
    F(uint32_t, saved_outer_reg, P3)) \
  X(SequenceCommitInnerTx, sequence_commit_inner_tx, "SequenceCommitInnerTx", F(uint32_t, db, P1) F(uint32_t, path_kind_reg, P2) \
    F(uint32_t, saved_outer_reg, P3) F(uint32_t, status_reg, P5)) \
  X(SequenceComputeNext, sequence_compute_next, "SequenceComputeNext", F(uint32_t, db, P1) F(uint32_t, seq_name_reg, P2) \
    F(uint32_t, in_value_reg, P3) F(uint32_t, in_is_called_reg, NA) F(uint32_t, was_empty_reg, NA) F(uint32_t, out_value_reg, P5)) \
  X(SequenceRegisterAllocation, sequence_register_allocation, "SequenceRegisterAllocation", F(uint32_t, db, P1) \
    F(uint32_t, seq_name_reg, P2) F(uint32_t, value_reg, P3) F(uint32_t, saved_outer_reg, P5)) \
  X(SequenceTrackAllocation, sequence_track_allocation, "SequenceTrackAllocation", F(uint32_t, db, P1) \
    F(uint32_t, seq_name_reg, P2) F(uint32_t, value_reg, P3)) \
  X(SetCookie, set_cookie, "SetCookie", F(uint32_t, db, P1) F(Cookie, cookie, P2) F(int64_t, value, P3) F(uint16_t, p5, P5)) \
  X(SetSequenceCurrval, set_sequence_currval, "SetSequenceCurrval", F(uint32_t, seq_name_reg, P1) F(uint32_t, value_reg, P2)) \
  X(ShiftLeft, shift_left, "ShiftLeft", VANTU_BIN_FIELDS(F)) \
  X(ShiftRight, shift_right, "ShiftRight", VANTU_BIN_FIELDS(F)) \
  X(SoftNull, soft_null, "SoftNull", F(uint32_t, reg, P1)) \
  X(SorterCompare, sorter_compare, "SorterCompare", F(CursorID, cursor_id, P1) F(BranchOffset, pc_when_nonequal, P2) \
    F(uint32_t, sorted_record_reg, P3) F(uint32_t, num_regs, P5)) \
  X(SorterData, sorter_data, "SorterData", F(CursorID, cursor_id, P1) F(uint32_t, dest_reg, P2) F(CursorID, pseudo_cursor, P3)) \
  X(SorterInsert, sorter_insert, "SorterInsert", F(CursorID, cursor_id, P1) F(uint32_t, record_reg, P2) \
    F(uint32_t, start_reg, P3) F(uint32_t, count, P5)) \
  X(SorterNext, sorter_next, "SorterNext", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_next, P2)) \
  X(SorterOpen, sorter_open, "SorterOpen", F(CursorID, cursor_id, P1) F(uint32_t, columns, P2) \
    F(std::vector<SorterKey>, order_collations_nulls, P4) F(std::vector<std::shared_ptr<const SortComparatorType>>, comparators, NA)) \
  X(SorterSort, sorter_sort, "SorterSort", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_empty, P2)) \
  X(String8, string8, "String8", F(std::string, value, P4) F(uint32_t, dest, P2)) \
  X(StructField, struct_field, "StructField", F(uint32_t, src_reg, P1) F(uint32_t, field_index, P2) F(uint32_t, dest, P3)) \
  X(Subtract, subtract, "Subtract", VANTU_BIN_FIELDS(F)) \
  X(Transaction, transaction, "Transaction", F(uint32_t, db, P1) F(TransactionMode, tx_mode, P2) F(uint64_t, schema_cookie, P3)) \
  X(TypeCheck, type_check, "TypeCheck", F(uint32_t, start_reg, P1) F(uint32_t, count, P2) F(bool, check_generated, P3) \
    F(std::shared_ptr<const schema::BTreeTable>, table_reference, NA)) \
  X(UnionExtract, union_extract, "UnionExtract", F(uint32_t, src_reg, P1) F(uint8_t, expected_tag, P2) F(uint32_t, dest, P3)) \
  X(UnionPack, union_pack, "UnionPack", F(uint8_t, tag_index, P1) F(uint32_t, value_reg, P2) F(uint32_t, dest, P3)) \
  X(UnionTag, union_tag, "UnionTag", F(uint32_t, src_reg, P1) F(uint32_t, dest, P2) F(std::vector<std::string>, tag_names, P4)) \
  X(Variable, variable, "Variable", F(uint32_t, index, P1) F(uint32_t, dest, P2)) \
  X(VBegin, v_begin, "VBegin", F(CursorID, cursor_id, P1)) \
  X(VColumn, v_column, "VColumn", F(CursorID, cursor_id, P1) F(uint32_t, column, P2) F(uint32_t, dest, P3)) \
  X(VCreate, v_create, "VCreate", F(uint32_t, module_name, P1) F(uint32_t, table_name, P2) F(std::optional<uint32_t>, args_reg, P3)) \
  X(VDestroy, v_destroy, "VDestroy", F(std::string, table_name, P4) F(uint32_t, db, P1)) \
  X(VFilter, v_filter, "VFilter", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_empty, P2) F(uint32_t, arg_count, P5) \
    F(uint32_t, args_reg, P3) F(std::optional<uint32_t>, idx_str, NA) F(int64_t, idx_num, NA)) \
  X(VNext, v_next, "VNext", F(CursorID, cursor_id, P1) F(BranchOffset, pc_if_next, P2)) \
  X(VOpen, v_open, "VOpen", F(CursorID, cursor_id, P1)) \
  X(VRename, v_rename, "VRename", F(CursorID, cursor_id, P1) F(uint32_t, new_name_reg, P2)) \
  X(VUpdate, vupdate, "VUpdate", F(CursorID, cursor_id, P1) F(uint32_t, arg_count, P2) F(uint32_t, start_reg, P3) \
    F(uint16_t, conflict_action, P5)) \
  X(ViewChanges, view_changes, "ViewChanges", F(int64_t, root, P1) F(uint32_t, dest_reg, P2) F(uint32_t, mode, P3)) \
  X(Yield, yield, "Yield", F(uint32_t, yield_reg, P1) F(BranchOffset, end_offset, P2) F(uint32_t, subtype_clear_start_reg, P3) \
    F(uint32_t, subtype_clear_count, P5)) \
  X(ZeroOrNull, zero_or_null, "ZeroOrNull", F(uint32_t, rg1, P1) F(uint32_t, rg2, P3) F(uint32_t, dest, P2))

// Rows with fixed instruction-set values: VacuumInto is 201, Vacuum 202, SetLastRowid 203, InSet 204,
// ColumnSize 205, QueuePush 206, QueuePop 207 (see `Opcode`).
#define VANTU_INSN_LIST_FIXED(X, F) \
  X(VacuumInto, vacuum_into, "VacuumInto", F(std::string, schema_name, P4) F(std::string, dest_path, P4)) \
  X(Vacuum, vacuum, "Vacuum", F(uint32_t, db, P1)) \
  X(SetLastRowid, set_last_rowid, "SetLastRowid", F(uint32_t, reg, P1)) \
  X(InSet, in_set, "InSet", F(uint32_t, reg, P1) F(BranchOffset, found_pc, P2) F(BranchOffset, not_found_pc, P3) \
    F(std::shared_ptr<const InListSet>, set, NA)) \
  X(ColumnSize, column_size, "ColumnSize", F(CursorID, cursor_id, P1) F(uint32_t, column, P2) F(uint32_t, dest, P3) \
    F(std::optional<Value>, default_, P4) F(uint8_t, of, P5)) \
  X(QueuePush, queue_push, "QueuePush", F(uint32_t, queue_reg, P1) F(uint32_t, record_reg, P2)) \
  X(QueuePop, queue_pop, "QueuePop", F(uint32_t, queue_reg, P1) F(BranchOffset, pc_if_empty, P2) \
    F(uint32_t, dest_reg, P3) F(uint32_t, count, P5))
// clang-format on
