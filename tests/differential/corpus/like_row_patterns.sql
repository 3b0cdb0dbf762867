-- LIKE and GLOB whose pattern changes from row to row: patterns of one length that differ in one
-- byte, the same pattern on consecutive rows, a NULL, a number and an escape between them, and the
-- patterns taken in both syntaxes.
CREATE TABLE lp(id INTEGER PRIMARY KEY, p TEXT, s TEXT);
INSERT INTO lp VALUES
  (1, '%ab%', 'xaby'), (2, '%ab%', 'xbay'), (3, '%ba%', 'xbay'), (4, '%ba%', 'xaby'),
  (5, '%abcdefgh%', 'zzABCDEFGHzz'), (6, '%abcdefgx%', 'zzABCDEFGHzz'), (7, 'xbcdefgh%', 'abcdefghzz'),
  (8, NULL, 'ab'), (9, '1%', 12), (10, '%a%', NULL), (11, 'a_c', 'abc'), (12, 'a_c', 'a_c'),
  (13, '%abcdefghijklmno%', '-abcdefghijklmno-'), (14, '%abcdefghijklmnO%', '-abcdefghijklmno-'),
  (15, '%abcdefghijklmnp%', '-abcdefghijklmno-'), (16, '*a?', 'xab'), (17, '[ab]*', 'bz');
SELECT id, s LIKE p, s GLOB p, p LIKE s FROM lp ORDER BY id;
SELECT id FROM lp WHERE s LIKE p ORDER BY id;
SELECT id, s LIKE p ESCAPE '_' FROM lp WHERE id IN (11, 12, 1) ORDER BY id;
SELECT count(*) FROM lp a, lp b WHERE a.s LIKE b.p;
