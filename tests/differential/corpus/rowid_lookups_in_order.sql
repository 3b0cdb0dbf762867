-- Rows looked up by rowid one after another, as joins and index reads make them: the same row for
-- several outer rows in a row, the row after the last one, a missing row between two present ones,
-- rows across leaf boundaries, and keys that are NULL, text or reals. Every lookup gives the row of
-- that rowid (or none), whatever row the cursor stood on before.
CREATE TABLE big(id INTEGER PRIMARY KEY, grp INT, v TEXT, pad BLOB);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1500)
INSERT INTO big SELECT 2 * i, i / 40, 'v' || i, zeroblob(i % 97) FROM s;
CREATE INDEX big_grp ON big(grp);
CREATE TABLE ref(k, note);
INSERT INTO ref VALUES (2, 'a'), (2, 'a again'), (4, 'next'), (5, 'missing odd'), (6, 'after the miss'),
  (6, 'same'), (8, 'next'), (12, 'skip one'), (NULL, 'null'), ('14', 'text'), (16.0, 'integral real'),
  (17.5, 'real between'), (18, 'after the real'), (3000, 'last'), (3001, 'past the last'), (2998, 'back'),
  (1000, 'far'), (1002, 'next'), (1001, 'between'), (1002, 'again'), (-2, 'negative'), (0, 'zero');
WITH RECURSIVE s(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM s WHERE i < 1400)
INSERT INTO ref SELECT i, 'run' FROM s;
SELECT ref.rowid, ref.k, big.id, big.grp, big.v, length(big.pad) FROM ref CROSS JOIN big ON big.id = ref.k
  ORDER BY ref.rowid;
SELECT ref.rowid, ref.note, big.id, big.v FROM ref LEFT JOIN big ON big.id = ref.k ORDER BY ref.rowid;
SELECT count(*), sum(big.id), sum(length(big.pad)) FROM ref CROSS JOIN big ON big.id = ref.k;
SELECT big.id, big.v, length(big.pad) FROM big WHERE big.grp IN (0, 3, 4, 21, 37);
SELECT big.grp, count(*), min(big.v), max(length(big.pad)) FROM big WHERE big.grp BETWEEN 5 AND 9 GROUP BY big.grp;
SELECT r.k, (SELECT v FROM big WHERE id = r.k), (SELECT v FROM big WHERE id = r.k + 2) FROM ref r WHERE r.rowid < 40;
UPDATE big SET v = v || '!' WHERE id IN (SELECT k FROM ref WHERE note = 'run');
SELECT count(*), sum(length(v)) FROM big WHERE v LIKE '%!';
DELETE FROM big WHERE id IN (SELECT k + 2 FROM ref WHERE note = 'next');
SELECT ref.rowid, big.id, big.v FROM ref CROSS JOIN big ON big.id = ref.k WHERE ref.rowid < 40 ORDER BY ref.rowid;
