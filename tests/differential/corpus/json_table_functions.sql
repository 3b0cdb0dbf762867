-- json_each and json_tree as table-valued functions: whole documents, a path argument, a lateral
-- join over a table's column, and their rows fed to an aggregate. (Over SQL NULL they walk the JSON
-- null document, one row, where libsqlite3 gives none: a deliberate difference kept out of here.)
SELECT key, value, type, atom, path FROM json_each('{"a":1,"b":[2,3],"c":null,"d":"x"}');
SELECT key, value, type, path, fullkey FROM json_tree('{"a":1,"b":[2,{"c":3}]}');
SELECT value FROM json_each('{"a":{"b":[5,6]}}', '$.a.b');
SELECT count(*) FROM json_each('[]');
CREATE TABLE d(id INTEGER PRIMARY KEY, doc TEXT);
INSERT INTO d VALUES (1, '[10,20]'), (2, '{"x":"y"}'), (3, '7');
SELECT d.id, j.key, j.value FROM d, json_each(d.doc) AS j;
SELECT d.id, count(*) FROM d JOIN json_tree(d.doc) AS t GROUP BY d.id;
SELECT json_group_array(value) FROM json_each('[3,1,2]');
SELECT key FROM json_each('{"b":1,"a":2}') WHERE value > 1;
SELECT * FROM json_each('not json');
