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
