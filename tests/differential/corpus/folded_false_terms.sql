-- A GROUP BY or ORDER BY term that is an AND with an integer 0 operand is the integer 0, as SQLite folds
-- it, and so a column number out of range; other constant ANDs, ORs and zeros of other forms stay
-- expressions. (First terms only: this engine reports every out-of-range term of these clauses as the 1st.)
CREATE TABLE t(x, y);
INSERT INTO t VALUES (1, 2), (3, 4);
SELECT x FROM t GROUP BY (0 AND x);
SELECT x FROM t ORDER BY (0 AND x);
SELECT x FROM t GROUP BY (x AND 0);
SELECT x FROM t ORDER BY (x AND 0) DESC;
SELECT x FROM t ORDER BY (0x0 AND x);
SELECT x FROM t ORDER BY (00 AND x);
SELECT x FROM t ORDER BY ((0) AND x);
SELECT x FROM t ORDER BY (0 AND x AND y);
SELECT x FROM t ORDER BY (y AND (0 AND x));
SELECT x FROM t ORDER BY (1 AND 0 AND 1);
SELECT x FROM t ORDER BY (0 AND nosuch);
SELECT x FROM t ORDER BY +(0 AND x);
SELECT x FROM t ORDER BY (0 AND x) COLLATE NOCASE;
SELECT x FROM t GROUP BY (0x0 AND y) HAVING 1;
SELECT x FROM t WHERE x IN (SELECT y FROM t ORDER BY (0 AND x));
SELECT x FROM t UNION SELECT y FROM t ORDER BY (0 AND x);
SELECT x FROM t ORDER BY (1 AND x);
SELECT x FROM t ORDER BY (1 OR x);
SELECT x FROM t ORDER BY (NULL AND x);
SELECT x FROM t ORDER BY (FALSE AND x);
SELECT x FROM t ORDER BY (0.0 AND x);
SELECT x FROM t ORDER BY ('0' AND x);
SELECT x FROM t ORDER BY (-0 AND x);
SELECT x FROM t ORDER BY (+0 AND x);
SELECT x FROM t ORDER BY (x OR (0 AND y));
SELECT x FROM t ORDER BY (0 AND x) + 1;
SELECT x FROM t ORDER BY NOT (0 AND x);
SELECT x, row_number() OVER (ORDER BY (0 AND x)) FROM t;
