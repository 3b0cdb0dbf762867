-- The proposed row of ON CONFLICT DO UPDATE (excluded.*): a rowid conflict, found before the values
-- take their column affinities, hands over the values as written (a REAL column's integer read as a
-- real); a conflict on a UNIQUE index sees them with their affinities.
CREATE TABLE u(k INTEGER PRIMARY KEY, c INT, r REAL, t TEXT, n NUMERIC, b BLOB, v, w INT UNIQUE);
INSERT INTO u VALUES(1, 1, 1, 1, 1, 1, 1, 100);
INSERT INTO u(k, c, r, t, n, b, v, w) VALUES(1, '007', 5, 5, '1e2', '8', '9', 100) ON CONFLICT(k) DO UPDATE SET v = quote(excluded.c) || quote(excluded.r) || quote(excluded.t) || quote(excluded.n) || quote(excluded.b) || quote(excluded.v) || quote(excluded.k);
SELECT k, v FROM u;
INSERT INTO u(k, c, r, w) VALUES(2, 7.0, '2.5', 100) ON CONFLICT(w) DO UPDATE SET v = quote(excluded.c) || quote(excluded.r) || quote(excluded.k) || quote(excluded.w);
SELECT k, v FROM u;
INSERT INTO u(k, c, w) VALUES(1, '12', 100) ON CONFLICT DO UPDATE SET v = 'where' WHERE excluded.c = '12';
SELECT k, v FROM u;
INSERT INTO u(k, c, w) VALUES(1, '13', 100) ON CONFLICT DO UPDATE SET c = excluded.c RETURNING quote(c), typeof(c);
INSERT INTO u(k, c, w) VALUES(1, '14', 100) ON CONFLICT DO UPDATE SET v = (SELECT quote(excluded.c));
SELECT k, v FROM u;
INSERT INTO u(k, c, r) VALUES(1, '015', '3') ON CONFLICT(k) DO UPDATE SET v = typeof(excluded.c) || typeof(excluded.r), c = excluded.c, r = excluded.r;
SELECT k, c, typeof(c), r, typeof(r), v FROM u;
INSERT INTO u(k, c) SELECT 1, '0016' ON CONFLICT(k) DO UPDATE SET v = excluded.c;
SELECT k, v, typeof(v) FROM u;
INSERT INTO u(k, c, w) VALUES(3, '017', 300), (3, '018', 301) ON CONFLICT(k) DO UPDATE SET v = excluded.c || '/' || c;
SELECT k, c, v, w FROM u ORDER BY k;
