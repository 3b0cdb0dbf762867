-- A REAL column stores a whole number as an integer; every expression over the row sees a real:
-- expression indexes and partial-index conditions built after the rows, REINDEX, the lookups,
-- UPDATE and REPLACE of such a row, a UNIQUE expression index and the integrity check.
CREATE TABLE t2(id INTEGER PRIMARY KEY, c REAL, d DOUBLE, f FLOAT);
INSERT INTO t2 VALUES (1, 3, 3, 3), (2, 4.5, 4.5, 4.5), (3, -2, 0, 1e3);
CREATE INDEX t2_lower ON t2(lower(c));
CREATE INDEX t2_concat ON t2(d || '');
CREATE INDEX t2_typeof ON t2(typeof(f), id);
CREATE INDEX t2_partial ON t2(id) WHERE quote(c) = '3.0';
SELECT id FROM t2 WHERE lower(c) = '3.0';
SELECT id FROM t2 WHERE d || '' = '0.0';
SELECT id FROM t2 WHERE typeof(f) = 'real' ORDER BY id;
SELECT id FROM t2 WHERE quote(c) = '3.0';
UPDATE t2 SET c = c WHERE id = 1;
REPLACE INTO t2 VALUES (3, -2, 0, 1e3);
PRAGMA integrity_check;
REINDEX t2;
PRAGMA integrity_check;
SELECT id, lower(c), d || '', typeof(f) FROM t2 ORDER BY id;
CREATE TABLE u2(c REAL);
INSERT INTO u2 VALUES (3);
CREATE UNIQUE INDEX u2_len ON u2(length(c));
INSERT OR IGNORE INTO u2 VALUES (3.0);
SELECT count(*) FROM u2;
