// Making objects in loops, as bulk imports do: each call must use the type,
// property names and values it was given, whatever the previous call used.

let fileCounter = 0;
function freshPath() { return 'creation' + (++fileCounter) + '.ombix'; }

// Where each object went is told by its property names: a creation through
// another type's description lands in the wrong table or refuses the values.
function keysOf(object) { return Object.keys(object).sort().join(); }

test('the type named in create is the one used, call after call', () => {
    const types = [
        {name: 'Dog1', properties: {d: 'int'}},
        {name: 'Cat1', properties: {c: 'string'}},
        {name: 'Item', properties: {i: 'int'}},
        {name: 'Items', properties: {is: 'int'}},
        {name: 'Hund', properties: {h: 'int'}},
        {name: 'Hünd', properties: {u: 'int'}},
        // Its letters are the two bytes of the UTF-8 form of 'ü'.
        {name: 'H\u00c3\u00bcnd', properties: {m: 'int'}},
    ];
    const db = new Ombix({path: freshPath(), schema: types});
    // Names of one length, one a prefix of another, and ones beyond ASCII.
    const calls = [['Dog1', {d: 1}], ['Cat1', {c: 'x'}], ['Dog1', {d: 2}], ['Item', {i: 1}], ['Items', {is: 1}],
                   ['Item', {i: 2}], ['Cat1', {c: 'y'}], ['Items', {is: 2}], ['Hund', {h: 1}], ['Hünd', {u: 1}],
                   ['H\u00c3\u00bcnd', {m: 1}], ['Hünd', {u: 2}], ['H\u00c3\u00bcnd', {m: 2}], ['Hund', {h: 2}]];
    db.write(() => {
        for (const [type, values] of calls)
            assertEqual(keysOf(db.create(type, values)), keysOf(values), type);
        assertThrows(() => db.create('Dog', {d: 3}), "Object type 'Dog' not found in schema.");
        assertThrows(() => db.create('Dog1 ', {d: 3}), "Object type 'Dog1 ' not found in schema.");
        assertThrows(() => db.create('', {}), 'objectType cannot be empty');
        assertThrows(() => db.create(5, {}), "objectType must be of type 'string', got (5)");
    });
    for (const type of types)
        assertEqual(db.objects(type.name).length, 2, type.name);
    db.close();
});

test('one type name in two databases, and in a database opened after another closed', () => {
    const first = new Ombix({path: freshPath(), schema: [{name: 'Item', properties: {a: 'int'}}]});
    const second = new Ombix({path: freshPath(), schema: [{name: 'Item', properties: {b: 'string'}}]});
    first.write(() => second.write(() => {
        for (let i = 0; i < 3; ++i) {
            assertEqual(first.create('Item', {a: i}).a, i);
            assertEqual(second.create('Item', {b: 'v' + i}).b, 'v' + i);
        }
        assertThrows(() => second.create('Item', {a: 1}), "Missing value for property 'Item.b'");
    }));
    assertEqual(first.objects('Item').length, 3);
    assertEqual(second.objects('Item').length, 3);
    first.close();
    second.close();
    // Each new handle's schema may sit where the last one's did, with its
    // types in another order.
    const orders = [['A', 'B'], ['B', 'A'], ['B', 'A', 'C'], ['A']];
    for (const order of orders) {
        const db = new Ombix({path: freshPath(),
                              schema: order.map(name => ({name, properties: {[name.toLowerCase()]: 'int'}}))});
        db.write(() => {
            for (const name of order)
                assertEqual(keysOf(db.create(name, {[name.toLowerCase()]: 1})), name.toLowerCase(), order.join());
        });
        db.close();
    }
});

test('type names made anew for every call, the spent ones left to the collector', () => {
    const db = new Ombix({path: freshPath(), schema: [{name: 'Dog1', properties: {d: 'int'}},
                                                       {name: 'Cat1', properties: {c: 'int'}}]});
    // The types come in pairs, so that a name follows one of the same text
    // and one of the other. Every name is a new string, dropped after its
    // call: a string the binding compares with later ones must be held, or
    // a new name of the other type may take its place in memory.
    const counts = {Dog1: 0, Cat1: 0};
    db.write(() => {
        for (let i = 0; i < 20000; ++i) {
            const [type, key] = (i >> 1) % 2 ? ['Cat1', 'c'] : ['Dog1', 'd'];
            const name = type.split('').join('');
            assertEqual(keysOf(db.create(name, {[key]: i})), key, 'call ' + i);
            ++counts[type];
        }
    });
    assertEqual(db.objects('Dog1').length, counts.Dog1);
    assertEqual(db.objects('Cat1').length, counts.Cat1);
    db.close();
});

test('lists of strings and their results keep zero characters', () => {
    const db = new Ombix({path: freshPath(), schema: [{name: 'Tags', properties: {l: 'string[]'}}]});
    const texts = ['b\0', 'a\0c', '\0', 'a\0b\u00e9'];
    let tags;
    db.write(() => { tags = db.create('Tags', {l: texts}); });
    assertEqual(Array.from(tags.l).join('|'), texts.join('|'));
    assertEqual(Array.from(tags.l.snapshot()).join('|'), texts.join('|'));
    assertEqual(Array.from(tags.l.sorted()).join('|'), texts.slice().sort().join('|'));
    db.close();
});

test('objects made in a file with a sync history each get an identity of their own', () => {
    const schema = [{name: 'Item', properties: {i: 'int'}}];
    const db = new Ombix({path: freshPath(), sync: true, schema});
    const items = [];
    db.write(() => {
        for (let i = 0; i < 5; ++i)
            items.push(db.create('Item', {i}));
    });
    const ids = items.map(item => item._objectId());
    assertEqual(new Set(ids).size, ids.length, ids.join());
    ids.forEach((id, k) => assertEqual(db._objectForObjectId('Item', id).i, k, id));
    db.close();
});

test('each object keeps its own text, whatever the one made before held', () => {
    const db = new Ombix({path: freshPath(), schema: [{name: 'Text', properties: {s: 'string', n: 'string?'}}]});
    // Longer before shorter, empty, beyond ASCII, and strings the engine
    // builds by concatenation, with the nullable one null or not.
    const rows = [
        ['a rather long first value', 'second'], ['short', null], ['', 'x'], ['Grüße', ''], ['\u{1F600} smile', null],
        ['a' + 'b'.repeat(3) + 1, 'and ' + 2], ['z', 'a rather long nullable value'], ['', null],
        // Zero characters are text like any other.
        ['a\0b', '\0'], ['a', 'Gr\0\u00fc\u00dfe\0'], ['a\0c'.repeat(40), null],
    ];
    db.write(() => {
        for (const [s, n] of rows)
            db.create('Text', {s, n});
        assertThrows(() => db.create('Text', {s: 5}), "Text.s must be of type 'string', got 'number' (5)");
    });
    const stored = db.objects('Text');
    assertEqual(stored.length, rows.length);
    rows.forEach(([s, n], k) => {
        assertEqual(stored[k].s, s, 'row ' + k);
        assertEqual(stored[k].n, n, 'row ' + k);
    });
    // A query compares the whole text, as a read gives it.
    for (const [s] of rows)
        assertEqual(stored.filtered('s == $0', s).length, rows.filter(row => row[0] === s).length, s);
    db.close();
});

test('JavaScript that a creation runs cannot end its write, and a refusal leaves no object', () => {
    const Part = {name: 'Part', properties: {a: 'int', b: 'int'}};
    const Box = {name: 'Box', properties: {parts: 'Part[]'}};
    const db = new Ombix({path: freshPath(), schema: [Part, Box]});
    const ending = [['commitTransaction', 'commit'], ['cancelTransaction', 'cancel']];
    for (const [method, verb] of ending) {
        const message = 'Cannot ' + verb + ' a write transaction while an object is being created in it.';
        const ends = () => ({a: 1, get b() { db[method](); return 2; }});
        const creations = [
            ['create', () => db.create('Part', ends())],
            ['a link made with its origin', () => db.create('Box', {parts: [ends()]})],
            ['push', () => db.objects('Box')[0].parts.push(ends())],
        ];
        db.write(() => db.create('Box', {parts: []}));
        for (const [what, create] of creations) {
            db.beginTransaction();
            assertThrows(create, message);
            assertEqual(db.isInTransaction, true, what);
            db.commitTransaction();
            assertEqual(db.objects('Part').length, 0, what + ': no half-made object');
            assertEqual(db.objects('Box').length, 1, what);
        }
        db.write(() => db.delete(db.objects('Box')));
    }
    db.close();
});

test('an element that shrinks its list while it is made still joins the list', () => {
    const Part = {name: 'Part', properties: {a: 'int', b: 'int'}};
    const Box = {name: 'Box', properties: {parts: 'Part[]'}};
    const db = new Ombix({path: freshPath(), schema: [Part, Box]});
    db.write(() => {
        const box = db.create('Box', {parts: [{a: 1, b: 1}, {a: 2, b: 2}]});
        const emptying = a => ({a, get b() { box.parts.splice(0); return 0; }});
        assertEqual(box.parts.push({a: 3, b: 3}, emptying(4)), 1);
        assertEqual(Array.from(box.parts, part => part.a).join(), '4');
        box.parts.push({a: 5, b: 5});
        assertEqual(box.parts.unshift({a: 6, b: 6}, {a: 7, b: 7}, emptying(8)), 1);
        assertEqual(Array.from(box.parts, part => part.a).join(), '8');
        assertEqual(db.objects('Part').length, 8, 'every object made once');
    });
    db.close();
});

test('an integer primary key is looked up and made from whole numbers only', () => {
    const Keyed = {name: 'Keyed', primaryKey: 'id', properties: {id: 'int', n: 'int'}};
    const Nullable = {name: 'Nullable', primaryKey: 'id', properties: {id: 'int?', n: 'int'}};
    const db = new Ombix({path: freshPath(), schema: [Keyed, Nullable]});
    db.write(() => {
        for (const id of [0, 2, -1])
            db.create('Keyed', {id, n: id});
        db.create('Nullable', {id: null, n: 7});
        db.create('Nullable', {id: 2, n: 2});
    });
    const refused = (type, value) =>
        "Value '" + value + "' not convertible to an integer for the primary key '" + type + ".id'.";
    for (const type of ['Keyed', 'Nullable']) {
        assertThrows(() => db.objectForPrimaryKey(type, NaN),
                     "Value 'NaN' not convertible to a number for the primary key '" + type + ".id'.");
        for (const key of [2.9, -0.5, 1e300, Infinity]) {
            assertThrows(() => db.objectForPrimaryKey(type, key), refused(type, key));
            db.write(() => {
                assertThrows(() => db.create(type, {id: key, n: 1}, true), refused(type, key));
                assertThrows(() => db.create(type, {id: key, n: 1}), refused(type, key));
            });
        }
        assertEqual(db.objectForPrimaryKey(type, 2.0).n, 2);
        assertEqual(db.objectForPrimaryKey(type, 3), undefined);
    }
    assertEqual(db.objectForPrimaryKey('Nullable', null).n, 7);
    assertEqual(db.objects('Keyed').length + db.objects('Nullable').length, 5, 'nothing made by a refused key');
    db.close();
});

test('text for binary is taken only as padded Base64, and other text writes nothing', () => {
    const Blob = {name: 'Blob', primaryKey: 'id', properties: {id: 'int', data: 'data', more: 'data[]'}};
    const db = new Ombix({path: freshPath(), schema: [Blob]});
    const bytesOf = buffer => Array.from(new Uint8Array(buffer)).join();
    db.write(() => db.create('Blob', {id: 1, data: 'AQID', more: ['BA==']}));
    const blob = db.objects('Blob')[0];
    const refused = text => "Blob.data must be of type 'binary', got 'string' ('" + text +
                            "'), which is not Base64 text with its '=' padding";
    for (const text of ['hello world', 'AQ', 'AQI', 'AQ=', 'AQ==AQ==', ' AQID', 'AQ-_', 'AQ\n==']) {
        db.write(() => {
            assertThrows(() => db.create('Blob', {id: 2, data: text}), refused(text));
            assertThrows(() => db.create('Blob', {id: 1, data: text}, true), refused(text));
            assertThrows(() => { blob.data = text; }, refused(text));
            assertThrows(() => db.objects('Blob').update('data', text), refused(text));
            assertThrows(() => blob.more.push(text), "Property must be of type 'data', got (" + text + ') for Blob.more');
            assertThrows(() => { blob.more = ['BQ==', text]; },
                         "Blob.more must be of type 'binary[]', got 'object' (['BQ==', '" + text + "'])");
        });
        assertThrows(() => db.objects('Blob').filtered('data == $0', text),
                     'Attempting to populate BinaryData from string that is not valid base64');
    }
    assertEqual(db.objects('Blob').length, 1, 'no object made');
    assertEqual(bytesOf(blob.data), '1,2,3', 'the value kept');
    assertEqual(Array.from(blob.more, bytesOf).join(';'), '4', 'the list kept');

    // What the encoder writes is taken, the empty text included.
    const written = [['', ''], ['AQ==', '1'], ['AQI=', '1,2'], ['AQID', '1,2,3'], ['+/+/', '251,255,191']];
    db.write(() => {
        for (const [text, expected] of written) {
            blob.data = text;
            assertEqual(bytesOf(blob.data), expected, text);
            assertEqual(db.objects('Blob').filtered('data == $0', text).length, 1, text);
        }
        blob.more = written.map(([text]) => text);
    });
    assertEqual(Array.from(blob.more, bytesOf).join(';'), written.map(([, expected]) => expected).join(';'));
    db.close();
});

test('a refused link, list element or key names the property and the type it wants', () => {
    const Tag = {name: 'Tag', properties: {name: 'string'}};
    const Project = {name: 'Project', properties: {name: 'string'}};
    const Task = {name: 'Task', primaryKey: 'id',
                  properties: {id: 'int', title: 'string', project: 'Project', tags: 'Tag[]'}};
    const Label = {name: 'Label', primaryKey: 'name', properties: {name: 'string'}};
    const db = new Ombix({path: freshPath(), schema: [Tag, Project, Task, Label]});
    db.write(() => {
        const tag = db.create('Tag', {name: 'quick'});
        const task = db.create('Task', {id: 1, title: 't'});
        const cases = [
            [() => db.create('Task', {id: 2, title: 't', project: tag}),
             "Object of type (Tag) does not match the expected type (Project) for Task.project"],
            [() => { task.project = tag; },
             "Object of type (Tag) does not match the expected type (Project) for Task.project"],
            [() => db.create('Task', {id: 2, title: 't', tags: [tag, 'quick']}),
             "JS value must be of type 'object', got (quick) for Task.tags"],
            [() => { task.tags = ['quick']; }, "JS value must be of type 'object', got (quick) for Task.tags"],
            [() => db.create('Task', {id: 2, title: 't', tags: [db.objects('Task')[0]]}),
             "Object of type (Task) does not match the expected type (Tag) for Task.tags"],
            [() => db.objectForPrimaryKey('Task', '1'), "Task.id must be of type 'number', got 'string' ('1')"],
            [() => db.objectForPrimaryKey('Label', 1), "Label.name must be of type 'string', got 'number' (1)"],
        ];
        for (const [fn, message] of cases)
            assertThrows(fn, message);
        assertEqual(db.objects('Task').length, 1, 'no refused object is left behind');
    });
    assertEqual(db.objectForPrimaryKey('Task', 1).title, 't');
    assertEqual(db.objectForPrimaryKey('Label', 'none'), undefined);
    db.close();
});

test('a list, objectForPrimaryKey and a primary key assignment name the property they refuse a value for', () => {
    const Tag = {name: 'Tag', properties: {name: 'string'}};
    const Project = {name: 'Project', properties: {name: 'string'}};
    const Task = {name: 'Task', primaryKey: 'id',
                  properties: {id: 'int', tags: 'Tag[]', points: 'int[]', n: 'int', f: 'float', d: 'double?'}};
    const db = new Ombix({path: freshPath(), schema: [Tag, Project, Task]});
    let project;
    db.write(() => {
        db.create('Task', {id: 1, tags: [{name: 'a'}], points: [1], n: 1, f: 1});
        project = db.create('Project', {name: 'p'});
    });
    const task = db.objectForPrimaryKey('Task', 1);
    const notObject = "JS value must be of type 'object', got (5) for Task.tags";
    const notTag = 'Object of type (Project) does not match List type (Tag) for Task.tags';
    const notInt = "Property must be of type 'int', got (x) for Task.points";
    const nan = (property) => "Value 'NaN' not convertible to a number for Task." + property;
    const noKey = "Invalid null value for non-nullable primary key 'Task.id'.";
    const cases = [
        ['push', () => task.tags.push(5), notObject],
        ['unshift', () => task.tags.unshift(5), notObject],
        ['splice', () => task.tags.splice(0, 0, 5), notObject],
        ['index', () => { task.tags[0] = 5; }, notObject],
        ['push another type', () => task.tags.push(project), notTag],
        ['unshift another type', () => task.tags.unshift(project), notTag],
        ['splice another type', () => task.tags.splice(0, 0, project), notTag],
        ['index another type', () => { task.tags[0] = project; }, notTag],
        ['NaN int', () => { task.n = NaN; }, nan('n')],
        ['NaN float', () => { task.f = NaN; }, nan('f')],
        ['NaN double', () => { task.d = NaN; }, nan('d')],
        ['NaN on creation', () => db.create('Task', {id: 2, n: 1, f: NaN}), nan('f')],
        ['NaN key on creation', () => db.create('Task', {id: NaN, n: 1, f: 1}),
         "Value 'NaN' not convertible to a number for the primary key 'Task.id'."],
        ['NaN pushed', () => task.points.push(NaN), nan('points')],
        ['NaN spliced', () => task.points.splice(0, 0, NaN), nan('points')],
        ['NaN at an index', () => { task.points[0] = NaN; }, nan('points')],
        ['push a value', () => task.points.push('x'), notInt],
        ['unshift a value', () => task.points.unshift('x'), notInt],
        // splice converts its items as it writes them, with the number conversion.
        ['splice a value', () => task.points.splice(0, 0, 'x'), "Property must be of type 'number', got (x) for Task.points"],
        ['index a value', () => { task.points[0] = 'x'; }, notInt],
        ['NaN key', () => db.objectForPrimaryKey('Task', NaN),
         "Value 'NaN' not convertible to a number for the primary key 'Task.id'."],
        ['no key', () => db.objectForPrimaryKey('Task'), noKey],
        ['null key', () => db.objectForPrimaryKey('Task', null), noKey],
        ['primary key', () => { task.id = 2; }, "Cannot modify primary key 'Task.id' after creation"],
    ];
    db.write(() => {
        for (const [label, fn, message] of cases) {
            let thrown;
            try { fn(); } catch (e) { thrown = e.message; }
            assertEqual(thrown, message, label);
        }
    });
    assertEqual(`${task.id} ${Array.from(task.tags, (tag) => tag.name)} ${Array.from(task.points)} ` +
                `${task.n} ${task.f} ${task.d} ${db.objects('Task').length}`, '1 a 1 1 1 null 1',
                'nothing refused is written');
    assertEqual(db.objects('Tag').length, 1);
    db.close();
});
