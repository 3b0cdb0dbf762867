-- Equi-joins over tables without indexes run as hash joins: keys of every storage class with NULLs, TEXT against INTEGER, NOCASE and RTRIM keys, build-table filters, three-table nests, ON terms of another join, correlated subqueries, aggregates and DISTINCT.
CREATE TABLE hb(id INTEGER PRIMARY KEY, k, t TEXT, i INTEGER);
CREATE TABLE hp(k, t TEXT COLLATE NOCASE, i INTEGER, r REAL);
CREATE TABLE hq(k, v);
INSERT INTO hb VALUES(1,1,'1',1),(2,'1','abc',2),(3,1.0,'ABC',NULL),(4,NULL,NULL,3),(5,'abc','abc ',1),(6,x'01','x',4),(7,2,'2.0',2),(8,1,'Abc',1),(9,-0.0,'0',0);
INSERT INTO hp VALUES(1,'abc',1,1.0),('1','ABC',2,2.5),(NULL,NULL,NULL,NULL),(2.0,'1',1,1),('ABC','aBc',3,3.0),(x'01','abc ',4,0.0),(1,'x','1',-0.0),(3,'X',2,2.0),(0,'0',0,0.0);
INSERT INTO hq VALUES(1,1),(2,2),(NULL,3),('1',4),(1.0,5),(3,1),(4,8),(0,0);
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.k = hp.k ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hp JOIN hb ON hp.k = hb.k ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.t = hp.i ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hp.r = hb.k ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hp.t = hb.t ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.t = hp.t ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.t = hp.t COLLATE NOCASE ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.t = hp.t COLLATE RTRIM ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.k = hp.k AND hb.i = hp.i ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.i + 1 = hp.i ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb, hp WHERE hb.k = hp.k AND hb.i > 1 AND hp.r >= 1 ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.k = hp.k AND hb.i < hp.i ORDER BY 1, 2;
SELECT hb.id, hp.rowid, hq.rowid FROM hb JOIN hp ON hb.k = hp.k JOIN hq ON hq.k = hp.i ORDER BY 1, 2, 3;
SELECT hb.id, hq.rowid FROM hb, hp, hq WHERE hq.v = hp.i AND hb.i = hq.k ORDER BY 1, 2;
SELECT hb.id, hp.rowid, hq.rowid FROM hb JOIN hp LEFT JOIN hq ON hb.k = hp.k ORDER BY 1, 2, 3;
SELECT hb.id, hp.rowid, hq.rowid FROM hb JOIN hp ON hb.i = hp.i LEFT JOIN hq ON hq.k = hp.k ORDER BY 1, 2, 3;
SELECT hb.id, (SELECT count(*) FROM hp JOIN hq ON hp.k = hq.k WHERE hq.v > hb.i) FROM hb ORDER BY 1;
SELECT hb.id FROM hb WHERE EXISTS (SELECT 1 FROM hp JOIN hq ON hp.i = hq.v WHERE hp.k = hb.k) ORDER BY 1;
SELECT hp.t, count(*) FROM hb JOIN hp ON hb.k = hp.k GROUP BY hp.t ORDER BY 1, 2;
SELECT DISTINCT hb.t FROM hb JOIN hp ON hb.k = hp.k ORDER BY 1;
SELECT count(*), sum(hb.i), sum(hp.i) FROM hb JOIN hp ON hb.k = hp.k;
SELECT hb.id, hp.rowid FROM hb JOIN hp ON hb.k = hp.k ORDER BY 1 DESC, 2 DESC LIMIT 4;
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k AND hp.i > 1 ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k WHERE hp.r IS NULL ORDER BY 1, 2;
SELECT hb.id, hp.rowid, hq.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k JOIN hq ON hq.v = hb.i ORDER BY 1, 2, 3;
SELECT hb.id, hp.rowid FROM hb FULL JOIN hp ON hb.k = hp.k ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hp FULL OUTER JOIN hb ON hp.k = hb.k ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb FULL JOIN hp ON hb.t = hp.i ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb FULL JOIN hp ON hp.t = hb.t ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb FULL JOIN hp ON hb.k = hp.k AND hp.i > 1 ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb FULL JOIN hp ON hb.k = hp.k AND hb.i > 1 ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb FULL JOIN hp ON hb.k = hp.k WHERE hb.id IS NULL OR hp.k IS NULL ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb FULL JOIN hp ON hb.i < hp.i ORDER BY 1, 2;
SELECT * FROM hb FULL JOIN hq ON hq.k = hb.k ORDER BY 1, 2, 3, 4, 5;
SELECT hb.id, hp.rowid, hq.rowid FROM hb FULL JOIN hp ON hb.k = hp.k JOIN hq ON hq.k = hp.i ORDER BY 1, 2, 3;
SELECT count(*), count(hb.id), count(hp.rowid) FROM hb FULL JOIN hp ON hb.k = hp.k;
SELECT hb.id, hp.rowid FROM hb RIGHT JOIN hp ON hb.k = hp.k ORDER BY 1, 2;
SELECT k, hb.id, hq.v FROM hb FULL JOIN hq USING (k) ORDER BY 1, 2, 3;
SELECT * FROM hq FULL JOIN hp USING (k) ORDER BY 1, 2, 3, 4, 5;
SELECT hb.id, hq.v FROM hb FULL JOIN hq USING (k) WHERE k = 3 OR k = '1' ORDER BY 1, 2;
SELECT k, count(*) FROM hb FULL JOIN hq USING (k) GROUP BY k ORDER BY 1;
SELECT k, typeof(k), hb.k, typeof(hb.k), hq.k, typeof(hq.k) FROM hb NATURAL FULL JOIN hq ORDER BY 1, 2, 3, 4, 5, 6;
SELECT k, hb.id FROM hb RIGHT JOIN hq USING (k) ORDER BY 1, 2;
CREATE TABLE hbig(id INTEGER PRIMARY KEY, k, s TEXT);
CREATE TABLE hpr(k, v);
INSERT INTO hbig WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 700) SELECT x, CASE WHEN x % 97 = 0 THEN NULL ELSE x % 150 END, (CASE WHEN x % 2 THEN 'Text' ELSE 'TEXT' END) || (x % 40) FROM c;
INSERT INTO hpr WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400) SELECT (x * 7) % 170, x FROM c;
SELECT count(*), sum(hbig.id), sum(hpr.v) FROM hbig JOIN hpr ON hbig.k = hpr.k;
SELECT count(*), sum(hbig.id), sum(hpr.v), count(hbig.id), count(hpr.v) FROM hbig LEFT JOIN hpr ON hbig.k = hpr.k;
SELECT count(*), sum(hbig.id), sum(hpr.v), count(hbig.id), count(hpr.v) FROM hbig FULL JOIN hpr ON hbig.k = hpr.k;
SELECT hbig.k, hpr.v FROM hbig FULL JOIN hpr ON hbig.k = hpr.k WHERE hbig.id IS NULL OR hpr.v IS NULL ORDER BY 1, 2;
SELECT hb.id, count(hpr.v) FROM hb JOIN hbig ON hbig.id = hb.id * 50 JOIN hpr ON hpr.k = hbig.k GROUP BY hb.id ORDER BY 1;
SELECT count(DISTINCT s), count(DISTINCT s COLLATE NOCASE) FROM hbig;

-- Generated columns of the build table travel with its rows.
CREATE TABLE hg(id INTEGER PRIMARY KEY, k, a TEXT, b AS (a || '!'), c INTEGER AS (k * 2));
INSERT INTO hg(id, k, a) VALUES (1, 1, 'one'), (2, 2, NULL), (3, NULL, 'three'), (4, 4, 'four'), (5, '1', 'uno'), (6, 3, 'x');
SELECT hg.id, hg.b, hg.c, hq.v FROM hg JOIN hq ON hg.k = hq.k ORDER BY 1, 2, 3, 4;
SELECT hg.id, hg.b, hg.c, hq.v FROM hg LEFT JOIN hq ON hg.k = hq.k ORDER BY 1, 2, 3, 4;
SELECT hg.b, hg.c, hq.v FROM hg FULL JOIN hq ON hg.k = hq.k ORDER BY 1, 2, 3;

-- A build table sought through the tables before it is joined with them into a materialized build
-- input (+k: a key no automatic index serves); inside a correlated subquery the input keeps no term
-- of the outer row.
CREATE TABLE hm(id INTEGER PRIMARY KEY, y, k, w TEXT);
CREATE INDEX hm_y ON hm(y);
INSERT INTO hm VALUES (1, 2, 1, 'p'), (2, 6, 2, 'q'), (3, 4, NULL, 'r'), (4, 1, 3, 's'), (5, 9, 1, 't'), (6, 3, '1', 'u'), (7, NULL, 2, 'v');
SELECT hb.id, hm.id, hq.v FROM hb, hm, hq WHERE hb.i = hm.y AND hm.k = +hq.k ORDER BY 1, 2, 3;
SELECT hb.t, hm.w, hq.v, hm.rowid FROM hb JOIN hm ON hb.i = hm.y AND hm.w <> 'q' JOIN hq ON +hq.k = hm.k AND hq.v <> hb.id ORDER BY 1, 2, 3, 4;
SELECT hb.id, (SELECT count(*) FROM hp, hm, hq WHERE hp.i = hm.y AND hm.k = +hq.k AND hm.y < hb.i) FROM hb ORDER BY 1;
SELECT hb.id, (SELECT count(*) FROM hp, hm, hq WHERE hp.i = hm.y AND hm.k = +hq.k AND hp.t > hb.t) FROM hb ORDER BY 1;

-- A LEFT JOIN hash join inside the loop nest: the tables after it run again for the unmatched build rows.
SELECT hb.id, hp.rowid, hq.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k JOIN hq ON hq.k = hb.i ORDER BY 1, 2, 3;
SELECT hb.id, hp.rowid, hq.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k LEFT JOIN hq ON hq.k = hp.i ORDER BY 1, 2, 3;
SELECT hb.id, count(hp.rowid), count(hq.rowid) FROM hb LEFT JOIN hp ON hb.k = hp.k JOIN hq ON hq.v = hb.i GROUP BY hb.id ORDER BY 1;
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k WHERE EXISTS (SELECT 1 FROM hq WHERE hq.k = hb.i) ORDER BY 1, 2;
SELECT count(*), count(hpr.v), sum(hbig.id), sum(hq.v) FROM hbig LEFT JOIN hpr ON hbig.k = hpr.k JOIN hq ON hq.v = hbig.id % 5;
-- LEFT hash joins followed by a semi or anti join (the unmatched build rows run it too), and with subqueries elsewhere in the query.
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k WHERE EXISTS (SELECT 1 FROM hq WHERE hq.k = hb.i) ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k WHERE NOT EXISTS (SELECT 1 FROM hq WHERE hq.v = hb.i) ORDER BY 1, 2;
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k WHERE NOT EXISTS (SELECT 1 FROM hq WHERE hq.k = hp.i) ORDER BY 1, 2;
SELECT hb.id, hp.rowid, hq.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k JOIN hq ON hq.k = hb.i WHERE NOT EXISTS (SELECT 1 FROM hp AS h2 WHERE h2.i = hq.v) ORDER BY 1, 2, 3;
SELECT hb.id, hp.rowid FROM hb LEFT JOIN hp ON hb.k = hp.k WHERE hp.i IS NULL OR hp.i < (SELECT max(v) FROM hq) ORDER BY 1, 2;
SELECT hb.id, hp.rowid, (SELECT count(*) FROM hq) FROM hb LEFT JOIN hp ON hb.k = hp.k WHERE coalesce(hp.i, 4) IN (SELECT v FROM hq) ORDER BY 1, 2;
