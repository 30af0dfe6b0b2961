// Results and lists as application code uses them: reading, finding,
// updating, filtering, sorting, aggregating, changing lists like arrays, and
// listening to their changes.

const Item = {
    name: 'Item',
    properties: {
        i: 'int', b: 'bool', f: 'float', d: 'double', s: 'string', data: 'data', date: 'date',
        oi: 'int?', os: 'string?', owner: 'Owner',
        holders: {type: 'linkingObjects', objectType: 'Owner', property: 'items'},
    },
};
const Owner = {
    name: 'Owner',
    primaryKey: 'id',
    properties: {id: 'int', name: 'string', items: 'Item[]', nums: 'int[]', onums: 'int?[]', tags: 'string[]',
                 dates: 'date[]'},
};
const schema = [Item, Owner];

let fileCounter = 0;
function open(extra) {
    return new Ombix(Object.assign({path: 'collections' + (++fileCounter) + '.ombix', schema}, extra || {}));
}

// A small deterministic generator, so that a failure repeats.
function generator(seed) {
    let x = seed >>> 0;
    return () => { x = (x * 1664525 + 1013904223) >>> 0; return x / 4294967296; };
}

function bytes(...values) { return new Uint8Array(values).buffer; }
function sameBytes(a, b) {
    if (a === null || b === null) return a === b;
    const x = new Uint8Array(a), y = new Uint8Array(b);
    return x.length === y.length && x.every((v, k) => v === y[k]);
}

// An item with every required property, told apart by `i`.
function anItem(i) {
    return {i, b: false, f: 0, d: 0, s: '', data: bytes(), date: new Date(0)};
}

// Twelve items over every property type, two owners holding some of them.
function fixture() {
    const db = open();
    const random = generator(7);
    const names = ['apple', 'Apricot', 'banana', 'berry', 'cherry', 'Date', 'elder', 'fig', 'grape', '', 'kiwi', 'lime'];
    db.write(() => {
        const ann = db.create('Owner', {id: 1, name: 'Ann', nums: [3, 1, 2], tags: ['b', 'a']});
        const bob = db.create('Owner', {id: 2, name: 'Bob'});
        names.forEach((s, k) => {
            const item = db.create('Item', {
                i: k % 5 - 2, b: k % 3 === 0, f: k / 4, d: Math.round(random() * 1000) / 10, s,
                data: bytes(k % 4, 1), date: new Date(Date.UTC(2020, 0, 1 + (k * 7) % 12)),
                oi: k % 4 === 0 ? null : k, os: k % 5 === 0 ? null : s.toUpperCase(),
                owner: k % 2 ? ann : (k % 3 ? bob : null),
            });
            if (k % 3 !== 2)
                ann.items.push(item);
            if (k > 6)
                bob.items.push(item);
        });
    });
    return db;
}

test('results: reading, the read-only members and snapshots', () => {
    const db = fixture();
    const items = db.objects('Item');
    assertEqual(items.length, 12);
    assertEqual(items.type, 'object');
    assertEqual(items.optional, false);
    assertEqual(items[0].s, 'apple');
    assertEqual(items[12], undefined);
    assertEqual(items[-1], undefined);
    assertThrows(() => { items[0] = 5; }, 'Cannot assign to read only index 0');
    assertThrows(() => { items.length = 0; }, "Cannot assign to read only property 'length'");
    assertThrows(() => items.snapshot(1), 'Invalid arguments: at most 0 expected, but 1 supplied.');
    assertEqual(Array.from(items).length, 12, 'iterable through its length and indexes');
    assertEqual(Object.keys(items).length, 12);
    assertEqual(items.isValid(), true);
    // Length and index reads check their receiver without the engine; an
    // object merely inheriting from a result set still reaches its rows.
    const derived = Object.create(items);
    assertEqual(derived.length, 12);
    assertEqual(derived[11].s, 'lime');
    assertEqual(derived[12], undefined);

    const nums = db.objectForPrimaryKey('Owner', 1).nums.snapshot();
    assertEqual(nums.type + nums.optional + nums.length, 'intfalse3');
    const onums = db.objectForPrimaryKey('Owner', 1).onums;
    assertEqual(onums.type + onums.optional, 'inttrue');

    const snapshot = items.snapshot();
    db.write(() => db.delete(items[1]));
    assertEqual(items.length, 11, 'live results follow the delete');
    assertEqual(snapshot.length, 12, 'a snapshot keeps its rows');
    assertEqual(snapshot[1], null, 'the deleted object reads as null');
    assertEqual(snapshot[2].s, 'banana');
    assertThrows(() => snapshot.addListener(() => {}), 'Cannot create asynchronous query for snapshotted Results.');
});

test('results and lists: their members, names and prototypes', () => {
    const db = fixture();
    const items = db.objects('Item');
    const tags = db.objectForPrimaryKey('Owner', 1).tags;
    const cases = [
        [() => Object.getOwnPropertyNames(items).slice(10).join(), '10,11,length,type,optional'],
        [() => Object.getOwnPropertyNames(tags).join(), '0,1,length,type,optional'],
        [() => [items.length, items.type, items.optional, items[11].s].join(), '12,object,false,lime'],
        [() => [tags.length, tags.type, tags.optional, tags[1]].join(), '2,string,false,a'],
        [() => Object.getPrototypeOf(items) === Ombix.Results.prototype, true],
        [() => Object.getPrototypeOf(tags) === Ombix.List.prototype, true],
        [() => Object.getPrototypeOf(Ombix.Results.prototype) === Ombix.Collection.prototype, true],
        [() => Object.getPrototypeOf(Ombix.List.prototype) === Ombix.Collection.prototype, true],
        [() => Object.prototype.toString.call(items) + Object.prototype.toString.call(tags),
         '[object Results][object List]'],
    ];
    cases.forEach(([read, expected], k) => assertEqual(read(), expected, 'case ' + k));
    Ombix.Collection.prototype.shared = 'from Collection';
    try {
        assertEqual(items.shared + ' ' + tags.shared, 'from Collection from Collection');
    } finally {
        delete Ombix.Collection.prototype.shared;
    }
    assertThrows(() => { tags.length = 0; }, "Cannot assign to read only property 'length'");
    db.write(() => { tags[1] = 'z'; });
    assertEqual(tags[1], 'z');
});

test('results: indexOf by element type and outcome', () => {
    const db = fixture();
    const items = db.objects('Item');
    const owners = db.objects('Owner');
    const ann = owners[0];
    const list = ann.nums.snapshot();
    const cases = [
        [() => items.indexOf(items[3]), 3],
        [() => items.indexOf({s: 'apple'}), -1],
        [() => items.filtered('i > 0').indexOf(items[0]), -1],
        [() => list.indexOf(2), 2],
        [() => list.indexOf(9), -1],
        [() => ann.tags.snapshot().indexOf('a'), 1],
    ];
    for (const [call, expected] of cases)
        assertEqual(call(), expected, String(call));
    assertThrows(() => items.indexOf(ann), 'Object type does not match the type contained in result');
    assertThrows(() => items.indexOf(5), "JS value must be of type 'object', got (5)");
    assertThrows(() => list.indexOf('2'), "Property must be of type 'number', got (2)");
    assertThrows(() => items.indexOf(1, 2), 'Invalid arguments: at most 1 expected, but 2 supplied.');
    const other = open();
    other.write(() => other.create('Owner', {id: 1, name: 'x'}));
    assertThrows(() => owners.indexOf(other.objects('Owner')[0]), 'Ombix object is from another Ombix');
});

test('results: update sets one property on every object the set held', () => {
    const db = fixture();
    const items = db.objects('Item');
    assertThrows(() => items.update('i', 1), "Can only 'update' objects within a transaction.");
    assertThrows(() => items.update('nothing', 1), 'No such property: nothing');
    assertThrows(() => items.update('i'), 'Invalid arguments');
    assertThrows(() => items.update(5, 1), "property must be of type 'string', got (5)");
    db.write(() => {
        // Each object stops matching the query as it is updated.
        const positive = items.filtered('i > 0');
        const count = positive.length;
        positive.update('i', -10);
        assertEqual(items.filtered('i == -10').length, count);
        assertEqual(positive.length, 0);

        // The updated property drives the order: every object gets exactly
        // one increment, none is skipped or visited twice.
        for (const [key, reverse, value] of [['i', false, -100], ['i', true, 100], ['d', false, -1], ['s', true, 'zz']]) {
            items.sorted(key, reverse).update(key, value);
            assertEqual(items.filtered(key + ' == $0', value).length, items.length,
                        'sorted(' + key + ', ' + reverse + ').update to ' + value);
        }
        assertThrows(() => items.update('s', 5), "Item.s must be of type 'string', got 'number' (5)");
    });
});

test('sorted: every accepted argument form', () => {
    const db = fixture();
    const items = db.objects('Item');
    const ann = db.objectForPrimaryKey('Owner', 1);
    const keys = (results, path) => Array.from(results, x => (path ? x[path] : x)).join();
    // Strings sort by letter before case in the store; the fixture's names
    // differ in more than case.
    const sortKey = v => (typeof v === 'string' ? v.toLowerCase() : v);
    const byKey = (key, descending) => (x, y) => {
        const a = sortKey(x[key]), b = sortKey(y[key]);
        return (a < b ? -1 : a > b ? 1 : 0) * (descending ? -1 : 1);
    };
    const plain = Array.from(items, x => ({s: x.s, i: x.i, d: x.d}));
    const expect = (sorter, path) => plain.slice().sort(sorter).map(x => x[path]).join();
    const cases = [
        [() => keys(ann.nums.sorted()), '1,2,3'],
        [() => keys(ann.nums.sorted(true)), '3,2,1'],
        [() => keys(ann.tags.sorted('self', true)), 'b,a'],
        [() => keys(items.sorted('s'), 's'), expect(byKey('s'), 's')],
        [() => keys(items.sorted('s', true), 's'), expect(byKey('s', true), 's')],
        [() => keys(items.sorted('s', false), 's'), expect(byKey('s'), 's')],
        [() => keys(items.sorted('s', undefined), 's'), expect(byKey('s'), 's')],
        [() => keys(items.sorted([['i', true], 's']), 's'),
         expect((x, y) => byKey('i', true)(x, y) || byKey('s')(x, y), 's')],
        [() => keys(items.sorted(['i', ['d', false]]), 'd'),
         expect((x, y) => byKey('i')(x, y) || byKey('d')(x, y), 'd')],
        [() => keys(items.sorted('owner.name'), 'owner') !== '', true],
        [() => keys(items.sorted([]), 's'), plain.map(x => x.s).join()],
        [() => keys(items.sorted('i').sorted('s'), 's'), expect((x, y) => byKey('s')(x, y) || byKey('i')(x, y), 's')],
    ];
    for (const [call, expected] of cases)
        assertEqual(call(), expected, String(call));

    const sparse = ['s'];
    sparse[2] = 'i';
    const notBoolean = value => 'sorted(keyPath, reverse): reverse must be a boolean (true sorts descending) or ' +
                                'left out, got (' + String(value) + ')';
    const errors = [
        [() => items.sorted('s', true, 1), 'Invalid arguments: at most 2 expected, but 3 supplied.'],
        // A value that only reads as true or false gives no direction: 'asc' would sort descending.
        ...['asc', 'desc', 'yes', '', 1, 0, null, {}].flatMap(reverse => [
            [() => items.sorted('s', reverse), notBoolean(reverse)],
            [() => ann.nums.sorted(false, reverse), notBoolean(reverse)],
        ]),
        [() => items.sorted(['s'], true), 'Second argument is not allowed if passed an array of sort descriptors'],
        [() => items.sorted([['s']]), "JS value must be of type 'boolean', got (undefined)"],
        [() => items.sorted([[5, true]]), "JS value must be of type 'string', got (5)"],
        [() => items.sorted([5]), "JS value must be of type 'string', got (5)"],
        [() => items.sorted(sparse), 'Object missing expected property: 1'],
        [() => items.sorted(5), "JS value must be of type 'string', got (5)"],
        [() => items.sorted('nothing'), undefined],
        [() => ann.nums.sorted('i'), undefined],
        [() => ann.nums.sorted(['self', 'self']), undefined],
    ];
    for (const [call, message] of errors)
        assertThrows(call, message);
});

test('aggregates by property type', () => {
    const db = fixture();
    const items = db.objects('Item');
    const ann = db.objectForPrimaryKey('Owner', 1);
    const all = Array.from(items);
    const values = key => all.map(x => x[key]).filter(v => v !== null);
    const min = key => values(key).reduce((a, b) => (b < a ? b : a));
    const max = key => values(key).reduce((a, b) => (b > a ? b : a));
    const sum = key => values(key).reduce((a, b) => a + b, 0);
    const near = (a, b) => Math.abs(a - b) < 1e-6 * Math.max(1, Math.abs(b));
    const unsupported = (op, key, type) => "Cannot " + op + " property '" + key + "': operation not supported for '" +
                                           type + "' properties";
    // [call, expected value or a message]
    const cases = [
        ['min', 'i', min('i')], ['max', 'i', max('i')], ['sum', 'i', sum('i')], ['avg', 'i', sum('i') / 12],
        ['min', 'oi', min('oi')], ['max', 'oi', max('oi')], ['sum', 'oi', sum('oi')], ['avg', 'oi', sum('oi') / 9],
        ['min', 'f', min('f')], ['max', 'f', max('f')], ['sum', 'f', sum('f')], ['avg', 'f', sum('f') / 12],
        ['min', 'd', min('d')], ['max', 'd', max('d')], ['sum', 'd', sum('d')], ['avg', 'd', sum('d') / 12],
        ['min', 'date', min('date').getTime()], ['max', 'date', max('date').getTime()],
        ['sum', 'date', new Error(unsupported('sum', 'date', 'date'))],
        ['avg', 'date', new Error(unsupported('average', 'date', 'date'))],
        ['min', 's', new Error(unsupported('min', 's', 'string'))],
        ['max', 'b', new Error(unsupported('max', 'b', 'bool'))],
        ['sum', 'data', new Error(unsupported('sum', 'data', 'data'))],
        ['min', 'nothing', new Error("Property 'nothing' does not exist on object 'Item'")],
    ];
    for (const [op, key, expected] of cases) {
        const label = op + '(' + key + ')';
        if (expected instanceof Error) {
            assertThrows(() => items[op](key), expected.message);
            continue;
        }
        let value = items[op](key);
        if (value instanceof Date)
            value = value.getTime();
        assert(near(value, expected), label + ': expected ' + expected + ', got ' + value);
    }
    const none = items.filtered('i > 100');
    assertEqual(none.min('i'), undefined);
    assertEqual(none.max('date'), undefined);
    assertEqual(none.avg('i'), undefined);
    assertEqual(none.sum('i'), 0);
    assertEqual(ann.nums.sum(), 6);
    assertEqual(ann.nums.max(), 3);
    assertEqual(ann.nums.avg(), 2);
    assertEqual(ann.items.sum('i'), ann.items.snapshot().sum('i'));
    assertThrows(() => items.min(), "JS value must be of type 'string', got (undefined)");
    assertThrows(() => ann.nums.min('i'), 'Invalid arguments: at most 0 expected, but 1 supplied.');
    assertThrows(() => ann.tags.min(), "Cannot min 'string' array: operation not supported");
});

test('filtered: every operator family with placeholders, against a plain filter', () => {
    const db = fixture();
    const items = db.objects('Item');
    const ann = db.objectForPrimaryKey('Owner', 1);
    const all = Array.from(items);
    const day = d => new Date(Date.UTC(2020, 0, d));
    const lower = s => (s === null ? null : s.toLowerCase());
    // [predicate, placeholder values, the same condition in JavaScript]
    const cases = [
        ['i == $0', [1], x => x.i === 1],
        ['i != $0', [1], x => x.i !== 1],
        ['i < $0 AND i >= $1', [2, -1], x => x.i < 2 && x.i >= -1],
        ['i > $0 OR i <= $1', [1, -2], x => x.i > 1 || x.i <= -2],
        ['i == $0', [-0], x => x.i === 0],
        ['oi == $0', [null], x => x.oi === null],
        ['oi != $0', [undefined], x => x.oi !== null],
        ['oi > $0', [5], x => x.oi !== null && x.oi > 5],
        ['f >= $0', [1.25], x => x.f >= 1.25],
        ['d < $0', [50.5], x => x.d < 50.5],
        ['b == $0', [true], x => x.b === true],
        ['b != $0', [true], x => x.b !== true],
        ['s == $0', ['fig'], x => x.s === 'fig'],
        ['s ==[c] $0', ['DATE'], x => lower(x.s) === 'date'],
        ['s != $0', [''], x => x.s !== ''],
        ['s BEGINSWITH $0', ['b'], x => x.s.startsWith('b')],
        ['s BEGINSWITH[c] $0', ['a'], x => lower(x.s).startsWith('a')],
        ['s ENDSWITH $0', ['e'], x => x.s.endsWith('e')],
        ['s CONTAINS $0', ['rr'], x => x.s.includes('rr')],
        ['s CONTAINS[c] $0', ['E'], x => lower(x.s).includes('e')],
        ['s LIKE $0', ['?i*'], x => /^.i.*$/.test(x.s)],
        ['os == $0', [null], x => x.os === null],
        ['os BEGINSWITH $0', ['B'], x => x.os !== null && x.os.startsWith('B')],
        ['data == $0', [bytes(2, 1)], x => sameBytes(x.data, bytes(2, 1))],
        ['data == $0', [new Uint8Array([3, 1])], x => sameBytes(x.data, bytes(3, 1))],
        ['data != $0', ['AAE='], x => !sameBytes(x.data, bytes(0, 1))],
        ['date == $0', [day(8)], x => x.date.getTime() === day(8).getTime()],
        ['date > $0 AND date < $1', [day(3), '2020-01-10T00:00:00Z'],
         x => x.date > day(3) && x.date < day(10)],
        ['owner == $0', [ann], x => x.owner !== null && x.owner.id === 1],
        ['owner == $0', [null], x => x.owner === null],
        ['owner.name == $0', ['Bob'], x => x.owner !== null && x.owner.name === 'Bob'],
        ['ANY holders.id == $0', [2], x => Array.from(x.holders).some(o => o.id === 2)],
        ['holders.@count == $0', [2], x => x.holders.length === 2],
        ['@links.Owner.items.@count == $0', [0], x => x.holders.length === 0],
        ['NONE holders.name == $0', ['Ann'], x => !Array.from(x.holders).some(o => o.name === 'Ann')],
        ['NOT (i == $0 OR b == $1)', [0, false], x => !(x.i === 0 || x.b === false)],
        ['TRUEPREDICATE', [], () => true],
        ['SUBQUERY(holders, $o, $o.name == $0).@count > 0', ['Bob'],
         x => Array.from(x.holders).some(o => o.name === 'Bob')],
    ];
    for (const [predicate, args, condition] of cases) {
        const found = Array.from(items.filtered(predicate, ...args), x => x.s).sort().join();
        const expected = all.filter(condition).map(x => x.s).sort().join();
        assertEqual(found, expected, predicate + ' with ' + args.map(a => Object.prototype.toString.call(a)).join());
    }

    // A list's filter keeps list order and only the list's elements.
    const inList = Array.from(ann.items.filtered('i >= $0', 0), x => x.s).join();
    assertEqual(inList, Array.from(ann.items).filter(x => x.i >= 0).map(x => x.s).join());
    // Clauses after a sort: merged sort, then distinct.
    const merged = items.sorted('s').filtered('TRUEPREDICATE SORT(i ASC) DISTINCT(i)');
    assertEqual(Array.from(merged, x => x.i).join(), '-2,-1,0,1,2');

    const errors = [
        [() => ann.nums.filtered('self > 1'), 'Filtering non-object Lists and Results is not yet implemented.'],
        [() => items.filtered(5), "predicate must be of type 'string', got (5)"],
        [() => items.filtered(), "predicate must be of type 'string', got (undefined)"],
        [() => items.filtered('i == $1', 1), 'Request for argument at index 1 but only 1 argument is provided ($0)'],
        [() => items.filtered('i == $2 || i == $0', 1, 2),
         'Request for argument at index 2 but only 2 arguments are provided ($0 to $1)'],
        [() => items.filtered('i == $0'), 'Request for argument at index 0 but no arguments are provided'],
        [() => items.filtered('i == $0', 'x'),
         "Cannot compare $0 with property 'i' of type 'Int': Property must be of type 'number', got (x)"],
        [() => items.filtered('b == $0', 1),
         "Cannot compare $0 with property 'b' of type 'Bool': Property must be of type 'boolean', got (1)"],
        [() => items.filtered('owner == $0', {id: 1}), 'Object is not a Ombix object'],
        [() => items.filtered('data == $0', '!!'), 'Attempting to populate BinaryData from string that is not valid base64'],
        [() => items.filtered('nothing == 1'), undefined],
        [() => items.filtered('i =='), undefined],
    ];
    for (const [call, message] of errors)
        assertThrows(call, message);
});

test('filtered: an integer is compared with whole numbers only, as in the query text', () => {
    const db = fixture();
    const items = db.objects('Item');
    // Each refused as its literal is: truncated, 2.9 would match 2.
    const int = name => "property '" + name + "' of type 'Int'";
    const fractions = [
        ['i == $0', 2.9, int('i')], ['i < $0', 1.5, int('i')], ['i >= $0', 2.5, int('i')], ['i != $0', -0.5, int('i')],
        ['oi == $0', 3.5, int('oi')], ['holders.@count == $0', 1.5, "'holders.@count'"], ['$0 < i', 0.1, int('i')],
    ];
    // A placeholder's refusal names the placeholder and what it was compared with.
    for (const [predicate, value, compared] of fractions) {
        assertThrows(() => items.filtered(predicate, value),
                     'Cannot compare $0 with ' + compared + ": Value '" + value + "' not convertible to an integer.");
        assertThrows(() => items.filtered(predicate.replace('$0', String(value))),
                     "Cannot convert string '" + value + "' to compare with " + compared);
    }
    assertThrows(() => items.filtered('s == $0 AND i == $1', 'x', 2.5),
                 "Cannot compare $1 with property 'i' of type 'Int': Value '2.5' not convertible to an integer.");
    // Beyond the 64-bit range, where a clamped number would match the largest integer.
    for (const value of [2 ** 63, -(2 ** 64), Infinity, -Infinity])
        assertThrows(() => items.filtered('i == $0', value),
                     "Cannot compare $0 with property 'i' of type 'Int': Value '" + value +
                         "' not convertible to an integer.");
    assertEqual(items.filtered('i < $0', -(2 ** 63)).length, 0);
    assertEqual(items.filtered('i == $0', 2.0).length, items.filtered('i == 2').length);
    assertThrows(() => items.filtered('i == $0', NaN),
                 "Cannot compare $0 with property 'i' of type 'Int': Value 'NaN' not convertible to a number.");
    // A number in quotes in the text is that number for a numeric property;
    // a string property takes text only, and an argument is never converted.
    assert(items.filtered('i == 2').length > 0);
    assertEqual(items.filtered('i == "2"').length, items.filtered('i == 2').length);
    assertEqual(items.filtered('d < "50.5"').length, items.filtered('d < 50.5').length);
    const quoted = [
        ['i == "2.5"', "Cannot convert string '2.5' to compare with " + int('i')],
        ['i == "two"', "Cannot convert string 'two' to compare with " + int('i')],
        ['s == 3', 'Attempting to compare String property to a non-String value'],
    ];
    for (const [predicate, message] of quoted)
        assertThrows(() => items.filtered(predicate), message);
    assertThrows(() => items.filtered('i == $0', '2'),
                 "Cannot compare $0 with property 'i' of type 'Int': Property must be of type 'number', got (2)");
    db.close();
});

test('lists of values cannot be queried, and the refusal says so', () => {
    const db = fixture();
    const owners = db.objects('Owner');
    const ann = db.objectForPrimaryKey('Owner', 1);
    const refused = name => "'" + name + "' is a list of values, and lists of values cannot be queried: keep the " +
                            'values in a list of objects to query a property of those objects';
    const cases = [
        ['nums == 2', [], 'nums'], ['ANY nums == $0', [2], 'nums'], ['ALL tags == $0', ['a'], 'tags'],
        ['tags == $0', [ann], 'tags'], ['$0 IN nums', [2], 'nums'], ['onums == null', [], 'onums'],
        ['dates < $0', [new Date()], 'dates'], ['owner.tags BEGINSWITH "a"', [], 'owner.tags'],
    ];
    for (const [predicate, values, name] of cases) {
        const on = name === 'owner.tags' ? db.objects('Item') : owners;
        assertThrows(() => on.filtered(predicate, ...values), refused(name));
    }
    // What the page suggests: a property of a list of objects is queried.
    assertEqual(owners.filtered('items.i == $0', 2).length, 2);
    db.close();
});

test('in agrees with the indexes a result set or list has', () => {
    const db = fixture();
    const ann = db.objectForPrimaryKey('Owner', 1);
    const collections = [
        ['results', db.objects('Item')], ['filtered', db.objects('Item').filtered('i > 0')],
        ['list of objects', ann.items], ['list of values', ann.nums], ['empty list', db.objectForPrimaryKey('Owner', 2).nums],
        ['snapshot', ann.tags.snapshot()],
    ];
    for (const [what, collection] of collections) {
        const length = collection.length;
        const present = [];
        for (const key of [0, 1, length - 1, length, length + 1, 5, -1, 2 ** 32, '0', 'length'])
            present.push(key in collection);
        const expected = [0, 1, length - 1, length, length + 1, 5, -1, 2 ** 32]
                             .map(k => k >= 0 && k < length).concat([length > 0, true]);
        assertEqual(present.join(), expected.join(), what);
        assertEqual(Object.keys(collection).join(), Array.from({length}, (_, k) => String(k)).join(), what);
        assertEqual(collection[length], undefined, what);
    }
    db.close();
});

test('filtered: float and double properties against numbers at the edges of their range, as a plain loop', () => {
    const db = open();
    const max = 3.4028234663852886e38; // the greatest float
    const stored = [-Infinity, -1e300, -max, -(2 ** 63), -1, 0, 1, 16777216, 16777218, 2 ** 53, 2 ** 53 + 2, 2 ** 63,
                    max, 3.4028235677973366e38, 1e300, Number.MAX_VALUE, Infinity];
    db.write(() => stored.forEach((v, k) => db.create('Item', {
        i: k, b: false, f: v, d: v, s: 's' + k, data: bytes(), date: new Date(0),
    })));
    const items = db.objects('Item');
    const all = Array.from(items);
    const ops = {
        '==': (a, b) => a == b, '!=': (a, b) => a != b, '<': (a, b) => a < b,
        '<=': (a, b) => a <= b, '>': (a, b) => a > b, '>=': (a, b) => a >= b,
    };
    // A whole number within 64 bits is compared as the integer it is, as in
    // the query text; any other number given to a float is rounded to a float
    // as storing it would round it, unless it lies beyond every float.
    const whole = c => Number.isInteger(c) && c >= -(2 ** 63) && c < 2 ** 63 && !Object.is(c, -0);
    const asFloat = c => (whole(c) || (Number.isFinite(c) && !Number.isFinite(Math.fround(c))) ? c : Math.fround(c));
    const check = (predicate, args, condition) => {
        const found = Array.from(items.filtered(predicate, ...args), x => x.s).sort().join();
        const expected = all.filter(condition).map(x => x.s).sort().join();
        assertEqual(found, expected, predicate + ' with ' + args.join());
    };
    const numbers = [1e300, -1e300, 3.4028235e38, 3.4028235677973366e38, 3.4028235677973362e38, Number.MAX_VALUE,
                     -Number.MAX_VALUE, 2 ** 53 + 2, 16777217, -16777217, 16777219, 2 ** 63 - 1024, -(2 ** 63),
                     2 ** 63, 2 ** 64, 0, -0, 0.1, 16777216.5, Infinity, -Infinity];
    // Integers in the query text keep every digit: BigInt compares exactly.
    const integers = ['9007199254740993', '9223372036854775807', '-9223372036854775808', '16777217',
                      '340282356779733661637539395458142568448', '1000000000000000000000000000000000000000'];
    for (const op of Object.keys(ops)) {
        for (const c of numbers) {
            check('f ' + op + ' $0', [c], x => ops[op](x.f, asFloat(c)));
            check('$0 ' + op + ' d', [c], x => ops[op](c, x.d));
        }
        for (const text of integers) {
            check('f ' + op + ' ' + text, [], x => ops[op](x.f, BigInt(text)));
            check('d ' + op + ' ' + text, [], x => ops[op](x.d, BigInt(text)));
        }
        check("f " + op + " '1e300'", [], x => ops[op](x.f, 1e300));
    }
    // An argument finds what the same number in the text finds.
    assertEqual(items.filtered('f == $0', 16777217).length, 0);
    assertEqual(items.filtered('f == 16777217').length, 0);
    assertEqual(items.filtered('f == $0', 16777216).length, 1);
    db.close();
});

test('filtered: a parse error shows a zero character of the query as an escape', () => {
    const db = fixture();
    const error = assertThrows(() => db.objects('Item').filtered("s == 'a\0b'"));
    assertEqual(error.message.split('\n')[0],
                "s == 'a\\u0000b':1:7(7): Invalid characters in string constant.");
    db.close();
});

test('lists: splice against Array.prototype.splice', () => {
    const db = open();
    let owner;
    db.write(() => { owner = db.create('Owner', {id: 1, name: 'o'}); });
    const start = [10, 11, 12, 13, 14];
    const cases = [
        [1, 2, 90, 91], [0], [2], [-1], [-2, 1], [-9, 2], [9], [9, 0, 90], [5, 0, 90, 91], [1, -3, 90],
        [1, 0], [1, 100], [0, 5], ['2', '1'], [1.7, 1.2], [-0.5, 1], [null, 1], [true, true, 90], [[2], 1],
        [Infinity], [-Infinity, 2], [2, Infinity, 90], [0, 0, 90, 91, 92, 93], [3, 2],
    ];
    for (const args of cases) {
        const expected = start.slice();
        const expectedRemoved = expected.splice(...args);
        db.write(() => {
            owner.nums = start;
            const removed = owner.nums.splice(...args);
            const label = 'splice(' + args.map(String).join(', ') + ')';
            assert(Array.isArray(removed), label + ' returns an array');
            assertEqual(removed.join(), expectedRemoved.join(), label + ' removed');
            assertEqual(Array.from(owner.nums).join(), expected.join(), label + ' left');
        });
    }
    db.write(() => {
        owner.nums = start;
        assertThrows(() => owner.nums.splice(), "Value 'undefined' not convertible to a number.");
        assertThrows(() => owner.nums.splice('x'), "Value 'x' not convertible to a number.");
        // Items are converted while written, after the removal.
        assertThrows(() => owner.nums.splice(0, 2, 'bad'), "Property must be of type 'number', got (bad) for Owner.nums");
        assertEqual(Array.from(owner.nums).join(), '12,13,14');
    });
});

test('lists: push, unshift, pop, shift and index access', () => {
    const db = open();
    let owner;
    db.write(() => { owner = db.create('Owner', {id: 1, name: 'o', nums: [1, 2]}); });
    const nums = owner.nums;
    assertEqual(nums.length, 2);
    assertEqual(nums.type, 'int');
    assertEqual(nums[2], undefined);
    assertThrows(() => nums.push(3), 'Cannot modify managed objects outside of a write transaction.');
    assertThrows(() => nums.pop(), 'Cannot modify managed objects outside of a write transaction.');
    db.write(() => {
        assertEqual(nums.push(), 2);
        assertThrows(() => nums.push(3, '4', 5), "Property must be of type 'int', got (4) for Owner.nums");
        assertEqual(nums.length, 2, 'a bad value adds nothing');
        assertEqual(nums.push(3, 4), 4);
        assertEqual(nums.unshift(-1, 0), 6);
        assertEqual(Array.from(nums).join(), '-1,0,1,2,3,4');
        assertEqual(nums.pop(), 4);
        assertEqual(nums.shift(), -1);
        assertThrows(() => nums.pop(1), 'Invalid arguments: at most 0 expected, but 1 supplied.');
        nums[0] = 7.9;
        assertEqual(nums[0], 7, 'integers truncate toward zero');
        assertThrows(() => { nums[4] = 1; }, 'Requested index 4 greater than max 3');
        assertThrows(() => { nums[1] = 'x'; }, "Property must be of type 'int', got (x) for Owner.nums");
        assertThrows(() => { nums[-1] = 1; }, 'Index -1 cannot be less than zero.');
        // Names without digits are not indexes: element 0 stays.
        nums[''] = 99;
        nums[' '] = 98;
        nums['-'] = 97;
        assertEqual(Array.from(nums).join(), '7,1,2,3');
        assertEqual(nums[''], 99);
        owner.nums = [];
        assertEqual(nums.pop(), undefined);
        assertEqual(nums.shift(), undefined);
    });
    assertThrows(() => nums.shift(), 'Cannot modify managed objects outside of a write transaction.');
    db.write(() => {
        owner.onums = [null, 1];
        assertEqual(owner.onums.push(null, undefined), 4);
        assertEqual(JSON.stringify(Array.from(owner.onums)), '[null,1,null,null]');
        owner.dates.push('2020-01-02T00:00:00Z', new Date(0));
        assertEqual(owner.dates[0].getTime(), Date.UTC(2020, 0, 2));
        assertThrows(() => owner.dates.push(5), "Property must be of type 'date', got (5) for Owner.dates");
    });
});

test('lists of objects: links, types, deletion and whole-list assignment', () => {
    const db = fixture();
    const ann = db.objectForPrimaryKey('Owner', 1);
    const bob = db.objectForPrimaryKey('Owner', 2);
    const items = db.objects('Item');
    assertEqual(ann.items.type + ann.items.optional, 'objectfalse');
    assertEqual(ann.items.indexOf({s: 'apple'}), -1);
    assertEqual(ann.items.indexOf(ann.items[2]), 2);
    assertThrows(() => ann.items.indexOf(bob), 'Object of type (Owner) does not match List type (Item)');
    db.write(() => {
        assertThrows(() => ann.items.push(bob), 'Object of type (Owner) does not match List type (Item) for Owner.items');
        const created = ann.items.length;
        ann.items.push({i: 1, b: true, f: 1, d: 1, s: 'new', data: bytes(), date: new Date(0)});
        assertEqual(ann.items.length, created + 1, 'a plain object becomes a new object');
        assertEqual(items.length, 13);
        const doomed = ann.items[0];
        db.delete(doomed);
        assertEqual(ann.items.indexOf(doomed), -1, 'a deleted object is not in the list');

        // The list assigned from results over itself keeps every element.
        const before = Array.from(ann.items, x => x.s);
        ann.items = ann.items.sorted('s');
        assertEqual(Array.from(ann.items, x => x.s).join(), before.slice().sort().join());
        ann.items = ann.items.filtered('i >= $0', 0);
        assertEqual(Array.from(ann.items, x => x.s).sort().join(),
                    Array.from(items).filter(x => before.includes(x.s) && x.i >= 0).map(x => x.s).sort().join());
        ann.nums = [3, 1, 2];
        ann.nums = ann.nums.sorted();
        assertEqual(Array.from(ann.nums).join(), '1,2,3');
        ann.nums = ann.nums;
        assertEqual(Array.from(ann.nums).join(), '1,2,3', 'the very list: unchanged');
        bob.items = ann.items;
        assertEqual(bob.items.length, ann.items.length);
    });
    const list = ann.items;
    db.write(() => db.delete(ann));
    assertEqual(list.isValid(), false);
    assertThrows(() => list.length, 'Access to invalidated List object');
});

test('listeners: registration, arguments and delivery', () => {
    const db = open();
    let owner;
    db.write(() => { owner = db.create('Owner', {id: 1, name: 'o', nums: [1, 2, 3]}); });
    const results = db.objects('Owner');
    const calls = [];
    const listener = function(collection, changes) {
        calls.push({self: this === collection, same: collection === results, changes: JSON.stringify(changes),
                    args: arguments.length});
    };
    assertThrows(() => results.addListener(5), "JS value must be of type 'function', got (5)");
    assertThrows(() => results.addListener(listener, listener), 'Invalid arguments: at most 1 expected, but 2 supplied.');
    assertThrows(() => results.removeAllListeners(1), 'Invalid arguments: at most 0 expected, but 1 supplied.');
    results.removeListener(() => {});
    results.addListener(listener);
    results.addListener(listener);
    assert(runLoopUntil(() => calls.length === 2), 'the first deliveries');
    assertEqual(JSON.stringify(calls[0]),
                JSON.stringify({self: true, same: true, changes: '{"deletions":[],"insertions":[],"modifications":[]}',
                                args: 2}));
    db.write(() => db.create('Owner', {id: 2, name: 'p'}));
    assert(runLoopUntil(() => calls.length === 4), 'one delivery per registration');
    assertEqual(calls[3].changes, '{"deletions":[],"insertions":[1],"modifications":[]}');
    results.removeListener(listener);
    db.write(() => { owner.name = 'changed'; });
    runLoopUntil(() => false, 100);
    assertEqual(calls.length, 4, 'both registrations went');

    db.beginTransaction();
    assertThrows(() => db.objects('Owner').addListener(listener),
                 'Cannot create asynchronous query while in a write transaction');
    db.cancelTransaction();

    // A list, changed from another handle of the same file.
    const listCalls = [];
    const watched = owner.nums;
    watched.addListener((list, changes) => listCalls.push(JSON.stringify(changes)));
    assert(runLoopUntil(() => listCalls.length === 1));
    const other = new Ombix({path: db.path, schema, _cache: false});
    other.write(() => {
        const nums = other.objectForPrimaryKey('Owner', 1).nums;
        nums.shift();
        nums[1] = 30;
    });
    assert(runLoopUntil(() => listCalls.length === 2));
    assertEqual(listCalls[1], '{"deletions":[0],"insertions":[],"modifications":[2]}');
    assertEqual(Array.from(owner.nums).join(), '2,30');
    watched.removeAllListeners();

    // After removeAllListeners nothing more arrives.
    const later = [];
    results.addListener(() => later.push(1));
    assert(runLoopUntil(() => later.length === 1));
    results.removeAllListeners();
    db.write(() => db.create('Owner', {id: 3, name: 'q'}));
    runLoopUntil(() => false, 100);
    assertEqual(later.length, 1);
});

// The commit just made races with the run that reports it: a listener added
// meanwhile must not hear of it, since its rows already hold it.
test('listeners: one added beside another is first called with its rows as they are and no changes', () => {
    const db = open();
    const results = db.objects('Owner');
    let earlierCalls = 0;
    results.addListener(() => ++earlierCalls);
    assert(runLoopUntil(() => earlierCalls === 1));
    for (let round = 0; round < 40; ++round) {
        db.write(() => db.create('Owner', {id: round, name: 'o'}));
        const length = results.length;
        const first = [];
        const listener = (collection, changes) => first.push(`${collection.length} rows, ${JSON.stringify(changes)}`);
        results.addListener(listener);
        assert(runLoopUntil(() => first.length === 1), 'the first call');
        assertEqual(first[0], `${length} rows, {"deletions":[],"insertions":[],"modifications":[]}`,
                    `round ${round}`);
        results.removeListener(listener);
    }
    results.removeAllListeners();
});

// A listener that writes moves its handle to a newer version in the middle of
// a delivery: each listener after it, of the same collection or another one,
// keeps an array in step by the change sets and must end equal to its rows.
test('listeners: those called after one that writes are told changes that lead to what they read', () => {
    const cases = [
        // [name, the writer's call from which it writes, how many writes, which collection it hears]
        ['during the first calls', 1, 3, 'all'],
        ['once the others follow', 2, 3, 'all'],
        ['a listener of another collection writes', 2, 2, 'named'],
        ['a change listener of the database writes', 1, 2, 'change'],
    ];
    const failures = [];
    for (const [name, from, writes, writerHears] of cases) {
        const db = open();
        db.write(() => db.create('Owner', {id: 0, name: 'b'}));
        const collections = {all: db.objects('Owner'), named: db.objects('Owner').filtered('name != "x"').sorted('name')};
        const views = {};
        let calls = 0, written = 0;
        const follow = (key, collection, changes) => {
            const names = () => Array.from(collection, owner => owner.name + owner.id);
            if (!views[key]) {
                views[key] = names();
                return;
            }
            for (let k = changes.deletions.length - 1; k >= 0; --k)
                views[key].splice(changes.deletions[k], 1);
            for (const i of changes.insertions)
                views[key].splice(i, 0, collection[i].name + collection[i].id);
            if (changes.modifications.some(i => i >= views[key].length))
                failures.push(`${name}: ${key} told of a modification beyond its rows`);
            if (views[key].join() !== names().join())
                failures.push(`${name}: ${key} holds ${views[key]}, reads ${names()}`);
        };
        const write = () => {
            if (++calls >= from && written < writes)
                db.write(() => db.create('Owner', {id: ++written, name: 'a' + written}));
        };
        if (writerHears === 'change') {
            views.writer = true;
            db.addListener('change', write);
        } else {
            collections[writerHears].addListener((collection, changes) => {
                follow('writer', collection, changes);
                write();
            });
        }
        for (const key of ['all', 'named'])
            collections[key].addListener((collection, changes) => follow(key, collection, changes));
        try {
            let rows = writes + 1;
            if (from > 1 || writerHears === 'change') {
                assert(runLoopUntil(() => views.writer && views.all && views.named), `${name}: the first calls`);
                // Another handle's commit: the 'change' listener hears it as
                // the handle advances, before the collection listeners do.
                const other = new Ombix({path: db.path, schema, _cache: false});
                other.write(() => other.create('Owner', {id: 100, name: 'c'}));
                other.close();
                ++rows;
            }
            if (!runLoopUntil(() => written === writes && views.all && views.all.length === rows &&
                                    views.named && views.named.length === rows, 3000))
                failures.push(`${name}: not every write heard`);
        } finally {
            db.close();
        }
    }
    assertEqual(failures.join('\n'), '');
});

// Inside a write only a collection that has a listener takes another: what
// it had before (a read, listeners since removed) does not count.
test('listeners: inside a write, result sets and lists refuse a first listener alike', () => {
    const refused = 'Cannot create asynchronous query while in a write transaction';
    const db = open();
    db.write(() => db.create('Owner', {id: 1, name: 'o', items: [anItem(1)], nums: [1]}));
    const owner = db.objectForPrimaryKey('Owner', 1);
    const kinds = {
        'result set': () => db.objects('Owner'),
        'filtered result set': () => db.objects('Owner').filtered('id > 0'),
        'list of objects': () => owner.items,
        'list of values': () => owner.nums,
    };
    const pasts = {
        'never listened': () => {},
        'read': (c) => c.length,
        'listened, then its listener removed': (c) => {
            let calls = 0;
            const listener = () => ++calls;
            c.addListener(listener);
            assert(runLoopUntil(() => calls === 1));
            c.removeListener(listener);
        },
        'listened, then removeAllListeners': (c) => {
            let calls = 0;
            c.addListener(() => ++calls);
            assert(runLoopUntil(() => calls === 1));
            c.removeAllListeners();
        },
        'listened': (c) => {
            let calls = 0;
            c.addListener(() => ++calls);
            assert(runLoopUntil(() => calls === 1));
        },
    };
    const outcomes = [];
    for (const [kind, make] of Object.entries(kinds)) {
        for (const [past, live] of Object.entries(pasts)) {
            const collection = make();
            live(collection);
            db.beginTransaction();
            let message = 'taken';
            try {
                collection.addListener(() => {});
            } catch (e) {
                message = e.message;
            }
            db.cancelTransaction();
            collection.removeAllListeners();
            const expected = past === 'listened' ? 'taken' : refused;
            if (message !== expected)
                outcomes.push(`${kind}, ${past}: ${message}`);
        }
    }
    assertEqual(outcomes.join('\n'), '');
});

// A write removes the owner of a listened list and is cancelled: the list,
// and what reads it, read its rows again, and the list's next change is heard.
test('lists: a cancelled removal of their owner leaves them and their result sets as they were', () => {
    const db = open();
    db.write(() => db.create('Owner', {id: 1, name: 'o', items: [anItem(3), anItem(1), anItem(2)]}));
    const list = db.objectForPrimaryKey('Owner', 1).items;
    const sorted = list.sorted('i');
    const calls = [];
    sorted.addListener((collection, changes) => calls.push(JSON.stringify(changes)));
    assert(runLoopUntil(() => calls.length === 1));
    for (const cancel of ['cancelTransaction', 'an exception']) {
        const remove = () => db.delete(db.objectForPrimaryKey('Owner', 1));
        if (cancel === 'cancelTransaction') {
            db.beginTransaction();
            remove();
            assertEqual(list.isValid(), false);
            db.cancelTransaction();
        } else {
            assertThrows(() => db.write(() => { remove(); throw new Error('undo'); }), 'undo');
        }
        assertEqual(list.isValid(), true, cancel);
        assertEqual(Array.from(list, (item) => item.i).join(), '3,1,2', cancel);
        assertEqual(Array.from(sorted, (item) => item.i).join(), '1,2,3', cancel);
        assertEqual(Array.from(list.snapshot(), (item) => item.i).join(), '3,1,2', cancel);
    }
    db.write(() => list.push(anItem(0)));
    assert(runLoopUntil(() => calls.length === 2));
    assertEqual(calls[1], '{"deletions":[],"insertions":[0],"modifications":[]}');
    assertEqual(Array.from(sorted, (item) => item.i).join(), '0,1,2,3');
    sorted.removeAllListeners();
});

test('listeners: an exception thrown by a callback reaches the loop that delivers', () => {
    const db = open();
    const thrown = {reason: 'listener'};
    const owners = db.objects('Owner');
    owners.addListener(() => { throw thrown; });
    let caught;
    try { runLoopUntil(() => false, 200); } catch (e) { caught = e; }
    assert(caught === thrown, 'the thrown value travels unchanged');
    // A registration keeps its collection alive until it is removed.
    owners.removeAllListeners();
});

test('live collections read inside a write agree with a fresh query after every set', () => {
    const Rec = {name: 'Rec', properties: {id: 'int', v: 'int', s: 'string', tag: 'Tag'}};
    const Tag = {name: 'Tag', properties: {rank: 'int'}};
    const db = open({schema: [Rec, Tag]});
    const random = generator(11);
    const below = n => Math.floor(random() * n);
    let nextId = 0;
    const word = () => ['a', 'b', 'c'][below(3)] + below(4);
    db.write(() => {
        for (let k = 0; k < 4; ++k)
            db.create('Tag', {rank: k});
        for (let k = 0; k < 40; ++k)
            db.create('Rec', {id: nextId++, v: below(8), s: word(), tag: k % 5 ? db.objects('Tag')[k % 4] : null});
    });
    // Conditions and keys on the set properties, on others, and through the link.
    const specs = [
        {}, {sort: 'id'}, {filter: 'v > 3'}, {filter: 'v >= 2', sort: [['s', true], ['id', false]]},
        {filter: 'tag.rank > 1', sort: 'id'}, {sort: [['tag.rank', false], ['id', false]]},
        {filter: 's BEGINSWITH "a"', listened: true}, {listened: true},
    ];
    const make = spec => {
        let c = db.objects('Rec');
        if (spec.filter) c = c.filtered(spec.filter);
        return spec.sort ? c.sorted(spec.sort) : c;
    };
    const ids = c => Array.from(c, r => r.id).join();
    const live = specs.map(make);
    let delivered = 0;
    live.forEach((c, k) => { if (specs[k].listened) c.addListener(() => ++delivered); });
    assert(runLoopUntil(() => delivered === 2), 'the first deliveries');
    const all = db.objects('Rec');
    const tags = db.objects('Tag');
    const steps = [
        () => { all[below(all.length)].v = below(8); },
        () => { all[below(all.length)].s = word(); },
        () => { all[below(all.length)].id = nextId++; },
        () => { all[below(all.length)].tag = below(4) ? tags[below(tags.length)] : null; },
        () => { tags[below(tags.length)].rank = below(4); },
        () => db.create('Rec', {id: nextId++, v: below(8), s: word(), tag: null}),
        () => { if (all.length > 10) db.delete(all[below(all.length)]); },
    ];
    db.write(() => {
        for (let step = 0; step < 400; ++step) {
            const k = below(steps.length);
            steps[k]();
            // A live collection is read by index, as a loop over it reads.
            live.forEach((c, n) => {
                const seen = [];
                for (let i = 0; i < c.length; ++i) seen.push(c[i].id);
                assertEqual(seen.join(), ids(make(specs[n])), `collection ${n} after step ${step} (${k})`);
            });
        }
    });
    live.forEach(c => c.removeAllListeners());
});
