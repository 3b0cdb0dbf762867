-- The listing PRAGMAs read as table-valued functions: with an argument, with a schema, filtered,
-- and joined to the schema table so that each row of it supplies the argument.
CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', v REAL);
CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE, w TEXT UNIQUE, z);
CREATE INDEX c_wz ON c(w, z DESC);
CREATE INDEX c_part ON c(z) WHERE z > 0;
SELECT * FROM pragma_table_info('p');
SELECT * FROM pragma_table_info('P', 'main');
SELECT name, type, pk FROM pragma_table_info('c') WHERE "notnull" = 0 ORDER BY cid;
SELECT count(*) FROM pragma_table_info('nosuch');
SELECT * FROM pragma_table_xinfo('c');
SELECT * FROM pragma_index_list('c');
SELECT * FROM pragma_index_info('c_wz');
SELECT * FROM pragma_index_xinfo('c_wz');
SELECT * FROM pragma_foreign_key_list('c');
SELECT m.name, t.cid, t.name, t.type FROM sqlite_schema AS m JOIN pragma_table_info(m.name) AS t WHERE m.type = 'table' ORDER BY m.name, t.cid;
SELECT m.name, i.name, i."unique", i.partial FROM sqlite_schema m, pragma_index_list(m.name) i WHERE m.type = 'table' ORDER BY 1, 2;
SELECT m.name, f."table", f."from", f."to" FROM sqlite_schema AS m JOIN pragma_foreign_key_list(m.name) AS f ORDER BY 1;
SELECT (SELECT count(*) FROM pragma_table_info(m.name)) FROM sqlite_schema m WHERE m.type = 'table' ORDER BY m.name;
SELECT schema, name, type, ncol, wr, strict FROM pragma_table_list WHERE name IN ('p', 'c', 'sqlite_schema');
SELECT name, type, ncol FROM pragma_table_list('p');
SELECT name, builtin, type, narg FROM pragma_function_list WHERE name IN ('abs', 'substr', 'count') ORDER BY name, narg;
SELECT seq, name FROM pragma_database_list;
