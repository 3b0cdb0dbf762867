-- Conflict resolution and AUTOINCREMENT: the rows each resolution leaves, changes() and the
-- sqlite_sequence counters.
CREATE TABLE c(id INTEGER PRIMARY KEY AUTOINCREMENT, u TEXT UNIQUE, n INTEGER NOT NULL);
INSERT INTO c(u, n) VALUES ('a', 1), ('b', 2), ('c', 3);
INSERT OR FAIL INTO c(u, n) VALUES ('d', 4), ('a', 5), ('e', 6);
SELECT * FROM c ORDER BY id;
INSERT OR ABORT INTO c(u, n) VALUES ('f', 7), ('a', 8);
INSERT OR IGNORE INTO c(u, n) VALUES ('a', 9), ('g', 10), ('h', NULL);
INSERT OR REPLACE INTO c(u, n) VALUES ('b', 20);
UPDATE OR FAIL c SET n = n * 10 WHERE id < 100;
UPDATE OR FAIL c SET u = 'c' WHERE u IN ('a', 'b', 'd');
UPDATE OR REPLACE c SET u = 'c' WHERE u = 'g';
SELECT * FROM c ORDER BY id;
SELECT name, seq FROM sqlite_sequence;
BEGIN;
INSERT INTO c(u, n) VALUES ('x', 1);
INSERT OR ROLLBACK INTO c(u, n) VALUES ('y', 1), ('x', 2);
SELECT * FROM c WHERE u IN ('x', 'y');
INSERT INTO c(id, u, n) VALUES (1000, 'big', 1);
DELETE FROM c WHERE id = 1000;
INSERT INTO c(u, n) VALUES ('after', 1) RETURNING id;
SELECT name, seq FROM sqlite_sequence;
