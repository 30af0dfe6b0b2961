// JavaScript that the binding runs in the middle of a call (a getter, valueOf,
// a constructor, a callback) may close the database: the call then reports
// the closed database, and touches nothing of it.

const closedMessage = 'Cannot access ombix that has been closed.';

let fileCounter = 0;
function open(schema) {
    return new Ombix({path: 'closing' + (++fileCounter) + '.ombix', schema});
}

const Item = {
    name: 'Item',
    primaryKey: 'id',
    properties: {id: 'int', n: 'int', when: 'date?', bytes: 'data?', link: 'Item', items: 'Item[]', dates: 'date[]'},
};

// A date, and a binary view, whose reading closes `db`.
function closingDate(db) {
    const date = new Date(0);
    date.valueOf = () => { db.close(); return 0; };
    return date;
}
function closingView(db) {
    const view = new DataView(new ArrayBuffer(2));
    Object.defineProperty(view, 'buffer', {get() { db.close(); return new ArrayBuffer(2); }});
    return view;
}
// An array whose element `index` closes `db` when read.
function closingArray(db, values, index, value) {
    const array = values.slice();
    Object.defineProperty(array, index, {get() { db.close(); return value; }});
    return array;
}

// Each case runs inside a write transaction holding items 1 and 2, the first
// with three items and a date in its lists.
const cases = {
    'create, a getter of the new object': (db) => db.create('Item', {id: 3, get n() { db.close(); return 1; }}),
    'create, a getter of the primary key': (db) => db.create('Item', {get id() { db.close(); return 3; }, n: 1}),
    'create, a getter of a linked object': (db) =>
        db.create('Item', {id: 3, n: 1, link: {id: 4, get n() { db.close(); return 1; }}}),
    'create, a getter of a listed object': (db) =>
        db.create('Item', {id: 3, n: 1, items: [{id: 4, n: 1}, {id: 5, get n() { db.close(); return 1; }}]}),
    'create, a getter of the list': (db) =>
        db.create('Item', {id: 3, n: 1, items: closingArray(db, [{id: 4, n: 1}], 1, {id: 5, n: 1})}),
    'create, a getter of the array form': (db) =>
        db.create('Item', closingArray(db, [3, 1, null, null, null, [], []], 1, 1)),
    'create, a date valueOf': (db) => db.create('Item', {id: 3, n: 1, when: closingDate(db)}),
    'create, a binary view': (db) => db.create('Item', {id: 3, n: 1, bytes: closingView(db)}),
    'create with update, a getter': (db) => db.create('Item', {id: 1, get n() { db.close(); return 5; }}, true),
    'a property set to a date': (db) => { db.objectForPrimaryKey('Item', 1).when = closingDate(db); },
    'a property set to a new object': (db) => {
        db.objectForPrimaryKey('Item', 1).link = {id: 3, get n() { db.close(); return 1; }};
    },
    'a list property set': (db) => {
        db.objectForPrimaryKey('Item', 1).items = [{id: 3, get n() { db.close(); return 1; }}, {id: 4, n: 1}];
    },
    'list push': (db) => db.objectForPrimaryKey('Item', 1).items.push({id: 3, get n() { db.close(); return 1; }},
                                                                       {id: 4, n: 1}),
    'list unshift': (db) => db.objectForPrimaryKey('Item', 1).items.unshift(
        {id: 3, get n() { db.close(); return 1; }}, {id: 4, n: 1}),
    'list push of a date': (db) => db.objectForPrimaryKey('Item', 1).dates.push(closingDate(db), new Date(1)),
    'list element assignment': (db) => {
        db.objectForPrimaryKey('Item', 1).items[0] = {id: 3, get n() { db.close(); return 1; }};
    },
    'list splice inserting': (db) => db.objectForPrimaryKey('Item', 1).items.splice(
        0, 1, {id: 3, get n() { db.close(); return 1; }}, {id: 4, n: 1}),
    'list splice, its start': (db) => db.objectForPrimaryKey('Item', 1).items.splice(
        {valueOf() { db.close(); return 0; }}, 1),
    'list splice, its count': (db) => db.objectForPrimaryKey('Item', 1).items.splice(
        0, {valueOf() { db.close(); return 2; }}),
    'results update': (db) => db.objects('Item').update('link', {id: 3, get n() { db.close(); return 1; }}),
    'query argument, a date': (db) => db.objects('Item').filtered('when == $0', closingDate(db)).length,
    'query argument, binary': (db) => db.objects('Item').filtered('bytes == $0', closingView(db)).length,
    'list query argument': (db) => db.objectForPrimaryKey('Item', 1).items.filtered('when == $0', closingDate(db)),
    'sort descriptors': (db) => db.objects('Item').sorted(closingArray(db, [], 0, 'n')),
    'list sort descriptors': (db) => db.objectForPrimaryKey('Item', 1).items.sorted(closingArray(db, [], 0, 'n')),
    'delete of an array': (db) => {
        const second = db.objectForPrimaryKey('Item', 2);
        db.delete(closingArray(db, [db.objectForPrimaryKey('Item', 1)], 1, second));
    },
};

test('a call that runs JavaScript closing the database reports it closed', () => {
    const failures = [];
    for (const [name, run] of Object.entries(cases)) {
        const db = open([Item]);
        db.beginTransaction();
        db.create('Item', {id: 1, n: 1, items: [{id: 10, n: 1}, {id: 11, n: 2}, {id: 12, n: 3}], dates: [new Date(5)]});
        db.create('Item', {id: 2, n: 2});
        let message = 'no error';
        try {
            run(db);
        } catch (e) {
            message = e.message;
        }
        if (message !== closedMessage || !db.isClosed)
            failures.push(name + ': ' + message);
    }
    assertEqual(failures.join('\n'), '');
});

test('a constructor that closes the database stops pop, shift and splice', () => {
    for (const remove of [list => list.pop(), list => list.shift(), list => list.splice(0)]) {
        let db;
        function Node() { if (db && this.n === 2) db.close(); }
        Node.schema = {name: 'Node', properties: {n: 'int'}};
        db = open([Node, {name: 'Holder', properties: {nodes: 'Node[]'}}]);
        db.beginTransaction();
        const nodes = db.create('Holder', {nodes: [{n: 2}, {n: 3}, {n: 2}]}).nodes;
        assertThrows(() => remove(nodes), closedMessage);
        assertEqual(db.isClosed, true);
    }
});

test('write after its function closed the database', () => {
    const db = open([Item]);
    const own = new Error('mine');
    const e = assertThrows(() => db.write(() => { db.close(); throw own; }));
    assert(e === own, 'the function\'s own error reaches the caller');
    const other = open([Item]);
    const path = other.path;
    assertThrows(() => other.write(() => { other.create('Item', {id: 1, n: 1}); other.close(); }), closedMessage);
    assertEqual(new Ombix({path, schema: [Item]}).objects('Item').length, 0, 'nothing was committed');
});

// Beginning a write delivers the commits of another handle first; a listener
// that closes the database there leaves nothing to write in.
test('a write whose beginning runs a listener that closes the database', () => {
    const listeners = {
        'change': (db) => db.addListener('change', () => db.close()),
        'collection': (db) => {
            let calls = 0;
            db.objects('Item').addListener(() => { if (++calls === 2) db.close(); });
            assert(runLoopUntil(() => calls === 1), 'the first call');
        },
    };
    const begins = {
        'write': (db, called) => db.write(called),
        'beginTransaction': (db, called) => { db.beginTransaction(); called(); },
    };
    const failures = [];
    for (const [listener, listen] of Object.entries(listeners)) {
        for (const [begin, run] of Object.entries(begins)) {
            const db = open([Item]);
            const other = new Ombix({path: db.path, schema: [Item], _cache: false});
            listen(db);
            other.write(() => other.create('Item', {id: 1, n: 1}));
            let called = false;
            const result = outcome(() => run(db, () => { called = true; }));
            if (called || result !== 'threw ' + closedMessage || !db.isClosed)
                failures.push(`${listener} listener, ${begin}: ${result}, function called ${called}`);
            other.close();
        }
    }
    assertEqual(failures.join('\n'), '');
});

// A listener that closes its database and deletes the file (signing out, the
// account removed on another device): the file is free at once, as a close
// anywhere else leaves it, whichever delivery called the listener, and the
// delivery ends without reading the closed database.
test('a listener that closes its database deletes its file at once', () => {
    const commitElsewhere = (path) => {
        const other = new Ombix({path, schema: [Item], _cache: false});
        other.write(() => other.create('Item', {id: 3, n: 3}));
        other.close();
    };
    // Each adds the listener and answers what brings its delivery.
    const deliveries = {
        'change, a commit of another handle': (db, signOut) => {
            db.addListener('change', signOut);
            return () => commitElsewhere(db.path);
        },
        'collection, a commit of another handle': (db, signOut) => {
            let calls = 0;
            db.objects('Item').addListener((items) => { if (++calls === 2) signOut(() => items[0].n); });
            assert(runLoopUntil(() => calls === 1), 'the first call');
            return () => commitElsewhere(db.path);
        },
        'change, at the beginning of a write': (db, signOut) => {
            db.addListener('change', signOut);
            return () => {
                commitElsewhere(db.path);
                return 'the write ' + outcome(() => db.write(() => {}));
            };
        },
        'change, after its own commit': (db, signOut) => {
            db.addListener('change', signOut);
            return () => 'the write ' + outcome(() => db.write(() => db.create('Item', {id: 2, n: 2})));
        },
    };
    const failures = [];
    for (const [name, listen] of Object.entries(deliveries)) {
        const db = open([Item]);
        const path = db.path;
        db.write(() => db.create('Item', {id: 1, n: 1}));
        let deleted = null, readAfter = null;
        // Reads on after the delete end as reads after a close do.
        const signOut = (read = () => db.objects('Item').length) => {
            if (deleted !== null) return;
            db.close();
            deleted = outcome(() => Ombix.deleteFile({path}));
            readAfter = outcome(read);
        };
        const deliver = listen(db, signOut);
        const call = deliver() || '';
        runLoopUntil(() => deleted !== null);
        // Nothing of the file is made again once the delivery has ended.
        runLoopUntil(() => false, 300);
        const name = path.replace(/.*\//, '');
        const made = Object.keys(folderContents('.')).filter((entry) => entry.startsWith(name));
        if (made.length !== 0)
            failures.push(`${name}: ${made.join()} made again after the delete`);
        const reopened = new Ombix({path, schema: [Item]});
        const left = reopened.objects('Item').length;
        reopened.close();
        if (deleted !== 'returned undefined' || left !== 0 || !readAfter.startsWith('threw '))
            failures.push(`${name}: ${deleted}, ${left} objects left, the read after it ${readAfter}; ${call}`);
    }
    assertEqual(failures.join('\n'), '');
});

// A listener that closes its database (signing out) and reads on: the handle
// keeps its storage until the listener returns, yet every read of its
// collections and objects must end as it ends once the close is over.
const afterCloseReads = {
    'length': (c) => c.length,
    'index': (c) => c[0],
    'filtered': (c) => c.filtered('n > 0'),
    'sorted': (c) => c.sorted('n'),
    'snapshot': (c) => c.snapshot(),
    'min': (c) => c.min('n'),
    'max': (c) => c.max('n'),
    'sum': (c) => c.sum('n'),
    'avg': (c) => c.avg('n'),
    'isValid': (c) => c.isValid(),
    'iteration': (c) => Array.from(c, (item) => item.n),
    'slice': (c) => Array.prototype.slice.call(c, 0),
    'indexOf': (c, item) => c.indexOf(item),
    'addListener': (c) => c.addListener(() => {}),
};
const afterCloseObjectReads = {
    'property': (o) => o.n,
    'list property': (o) => o.items,
    'isValid': (o) => o.isValid(),
};

function outcome(read) {
    try {
        return 'returned ' + String(read());
    } catch (e) {
        return 'threw ' + e.message;
    }
}

// Every read of the collections and the object of a database that `close`
// closes, as "name: outcome" lines.
function readsAfterClose(closeInListener) {
    const db = open([Item]);
    db.write(() => db.create('Item', {id: 1, n: 1, items: [{id: 10, n: 1}, {id: 11, n: 2}]}));
    const item = db.objectForPrimaryKey('Item', 1);
    const collections = {
        all: db.objects('Item'),
        filtered: db.objects('Item').filtered('n > 0'),
        sorted: db.objects('Item').sorted('n'),
        list: item.items,
        'list sorted': item.items.sorted('n'),
    };
    const lines = [];
    const readAll = (own) => {
        for (const [name, collection] of Object.entries(collections)) {
            for (const [read, run] of Object.entries(afterCloseReads))
                lines.push(name + ' ' + read + ': ' + outcome(() => run(name === 'all' ? own : collection, item)));
        }
        for (const [read, run] of Object.entries(afterCloseObjectReads))
            lines.push('object ' + read + ': ' + outcome(() => run(item)));
    };
    // Each read once before, so that the result sets hold evaluated rows.
    for (const collection of Object.values(collections))
        assertEqual(collection.length, collection === collections.list || collection === collections['list sorted'] ? 2 : 3);
    if (closeInListener) {
        collections.all.addListener((own) => {
            db.close();
            readAll(own);
        });
        assert(runLoopUntil(() => lines.length > 0), 'the listener was called');
    } else {
        db.close();
        readAll(collections.all);
    }
    return lines;
}

test('reads after a close inside a listener end as they end after the close', () => {
    const inListener = readsAfterClose(true);
    const after = readsAfterClose(false);
    const differing = inListener.filter((line, i) => line !== after[i]);
    assertEqual(differing.join('\n'), '', 'against ' + after.join('\n'));
    // And what they end with: the invalidated errors, and false for isValid.
    const unexpected = after.filter((line) =>
        !/isValid: returned false$/.test(line) &&
        !/: threw (Access to invalidated (Results objects|List object)|Accessing object of type Item which has been invalidated or deleted)$/.test(line) &&
        !/(addListener|sorted): threw Cannot access ombix that has been closed\.$/.test(line));
    assertEqual(unexpected.join('\n'), '');
});

// Serialising a closed collection fails as every other read of it does,
// rather than giving "[]"; an open one serialises as an array.
test('JSON.stringify of a closed collection throws as its reads do', () => {
    const db = open([Item]);
    db.write(() => db.create('Item', {id: 1, n: 2, items: [{id: 2, n: 3}]}));
    const results = db.objects('Item').filtered('id == 2');
    const item = db.objectForPrimaryKey('Item', 1);
    const list = item.items, dates = item.dates;
    const serialised = (value) => JSON.stringify(value, (key, v) => (v instanceof Date ? 'date' : v));
    const element = '{"id":2,"n":3,"when":null,"bytes":null,"link":null,"items":[],"dates":[]}';
    assertEqual(serialised(results), '[' + element + ']');
    assertEqual(serialised(list), '[' + element + ']');
    assertEqual(serialised(dates), '[]');
    assertEqual(serialised({list}), '{"list":[' + element + ']}');
    assertEqual(Object.keys(results).join(), '0');
    assertEqual(Object.keys(list).join(), '0');
    assertEqual(Object.keys(item).join(), 'id,n,when,bytes,link,items,dates');
    db.close();
    const cases = [
        ['results', results, 'Access to invalidated Results objects'],
        ['list', list, 'Access to invalidated List object'],
        ['list of values', dates, 'Access to invalidated List object'],
        ['object holding a list', {list}, 'Access to invalidated List object'],
        ['object', item, 'Accessing object of type Item which has been invalidated or deleted'],
    ];
    for (const [label, value, message] of cases) {
        let thrown;
        try { JSON.stringify(value); } catch (e) { thrown = e.message; }
        assertEqual(thrown, message, label);
    }
});
