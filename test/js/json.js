// What JSON.stringify writes for the database's objects and collections: an
// object's properties, a collection (a list, a result set, linking objects) as
// an array, each object given in full and each object its links lead to with
// its own values (and, for one without a primary key, its links to keyed
// objects by their own values), so that the text is bounded by what was given,
// no link that holds an object reads as null and the text of the keyed types
// read back restores their links; binary values as Base64 text that a data
// property takes back.

let fileCounter = 0;
function open(schema) {
    return new Ombix({path: 'json' + (++fileCounter) + '.ombix', schema});
}

const Project = {
    name: 'Project',
    properties: {name: 'string', tasks: {type: 'linkingObjects', objectType: 'Task', property: 'project'}},
};
const Task = {name: 'Task', properties: {title: 'string', project: 'Project', tags: 'string[]'}};
const Node = {name: 'Node', properties: {name: 'string', next: 'Node', kids: 'Node[]'}};

test('JSON.stringify writes collections as arrays and an object reached through a link with its own values', () => {
    const db = open([Project, Task, Node]);
    let project, first, a, b;
    db.write(() => {
        project = db.create('Project', {name: 'p'});
        first = db.create('Task', {title: 't1', project, tags: ['x', 'y']});
        db.create('Task', {title: 't2', project, tags: []});
        // a and b link to each other; a lists itself, and c twice.
        a = db.create('Node', {name: 'a'});
        b = db.create('Node', {name: 'b', next: a});
        a.next = b;
        const c = db.create('Node', {name: 'c'});
        a.kids = [a, c, c];
    });
    const t1 = (project) => `{"title":"t1"${project === undefined ? '' : ',"project":' + project},"tags":["x","y"]}`;
    const t2 = (project) => `{"title":"t2"${project === undefined ? '' : ',"project":' + project},"tags":[]}`;
    const p = (tasks) => `{"name":"p"${tasks === undefined ? '' : ',"tasks":[' + tasks + ']'}}`;
    const c = '{"name":"c","next":null,"kids":[]}';
    const cases = [
        ['a task: its project by its own values, not the tasks the project lists',
         first, t1(p())],
        ['the project: its linking objects as an array, each task by its own values',
         project, p([t1(), t2()].join())],
        ['the linking objects themselves: each task in full in its place',
         project.tasks, `[${t1(p())},${t2(p())}]`],
        ['a list of values', first.tags, '["x","y"]'],
        ['links to each other, a list holding its owner, and an object listed twice',
         a, '{"name":"a","next":{"name":"b"},"kids":[{"name":"a"},{"name":"c"},{"name":"c"}]}'],
        ['a result set', db.objects('Node').filtered('name == "b"'), '[{"name":"b","next":{"name":"a"},"kids":[]}]'],
        ['a result set whose elements link to each other: each in full in its place',
         db.objects('Node'),
         `[{"name":"a","next":{"name":"b"},"kids":[{"name":"a"},{"name":"c"},{"name":"c"}]},` +
         `{"name":"b","next":{"name":"a"},"kids":[]},${c}]`],
        ['a list of objects given itself: an element listed twice is written in full at each place',
         a.kids, `[{"name":"a","next":{"name":"b"},"kids":[{"name":"a"},{"name":"c"},{"name":"c"}]},${c},${c}]`],
        ['each writing begins afresh', [a.kids[1], a.kids[1]], `[${c},${c}]`],
        ['an object inside a plain one', {node: b.next.kids[1]}, `{"node":${c}}`],
    ];
    for (const [label, value, expected] of cases)
        assertEqual(JSON.stringify(value), expected, label);
    db.close();
});

test('JSON.stringify writes a shared parent, a tree, shared tags and a cycle without losing a link', () => {
    const Customer = {name: 'Customer', properties: {name: 'string'}};
    const Order = {name: 'Order', properties: {id: 'int', customer: 'Customer'}};
    const Folder = {name: 'Folder', properties: {name: 'string', parent: 'Folder', children: 'Folder[]'}};
    const Item = {name: 'Item', properties: {name: 'string', tags: 'Tag[]'}};
    const Tag = {name: 'Tag', properties: {name: 'string', items: {type: 'linkingObjects', objectType: 'Item', property: 'tags'}}};
    const Ring = {name: 'Ring', properties: {name: 'string', next: 'Ring'}};
    const db = open([Customer, Order, Folder, Item, Tag, Ring]);
    db.write(() => {
        const alice = db.create('Customer', {name: 'alice'});
        [[1, alice], [2, alice], [3, null]].forEach(([id, customer]) => db.create('Order', {id, customer}));
        const root = db.create('Folder', {name: 'root', children: []});
        const docs = db.create('Folder', {name: 'docs', parent: root, children: []});
        root.children.push(docs);
        const notes = db.create('Folder', {name: 'notes', parent: docs, children: []});
        docs.children.push(notes);
        const red = db.create('Tag', {name: 'red'});
        const blue = db.create('Tag', {name: 'blue'});
        db.create('Item', {name: 'i1', tags: [red, blue]});
        db.create('Item', {name: 'i2', tags: [blue, red]});
        const r1 = db.create('Ring', {name: 'r1'});
        const r2 = db.create('Ring', {name: 'r2', next: r1});
        r1.next = db.create('Ring', {name: 'r3', next: r2});
    });
    const folder = (name, rest) => `{"name":"${name}"${rest === undefined ? '' : ',' + rest}}`;
    const cases = [
        ['orders of one customer: only the third has none', db.objects('Order'),
         '[{"id":1,"customer":{"name":"alice"}},{"id":2,"customer":{"name":"alice"}},{"id":3,"customer":null}]'],
        ['every folder of the tree in its place, its parent and children by their values', db.objects('Folder'),
         `[${folder('root', `"parent":null,"children":[${folder('docs')}]`)},` +
         `${folder('docs', `"parent":${folder('root')},"children":[${folder('notes')}]`)},` +
         `${folder('notes', `"parent":${folder('docs')},"children":[]`)}]`],
        ['the root of the tree: its children by their values', db.objects('Folder').filtered('name == "root"')[0],
         folder('root', `"parent":null,"children":[${folder('docs')}]`)],
        ['items sharing tags', db.objects('Item'),
         '[{"name":"i1","tags":[{"name":"red"},{"name":"blue"}]},{"name":"i2","tags":[{"name":"blue"},{"name":"red"}]}]'],
        ['a cycle of three: the next by its values', db.objects('Ring').filtered('name == "r1"')[0],
         '{"name":"r1","next":{"name":"r3"}}'],
    ];
    for (const [label, value, expected] of cases)
        assertEqual(JSON.stringify(value), expected, label);
    db.close();
});

// Whether `out`, as written, says what `object` holds: its own values, and
// where it names its links, null for exactly the empty ones and the same
// objects in the same order.
const valueTypes = ['bool', 'int', 'float', 'double', 'string', 'date', 'data'];
function checkWritten(out, object, where) {
    assert(out !== null && typeof out === 'object', where + ': an object written as ' + JSON.stringify(out));
    for (const [name, property] of Object.entries(object.objectSchema().properties)) {
        const value = object[name];
        const link = property.type === 'object' || property.type === 'linkingObjects' ||
                     (property.type === 'list' && !valueTypes.includes(property.objectType));
        if (!link) {
            assertEqual(JSON.stringify(out[name]), JSON.stringify(value), where + '.' + name);
            continue;
        }
        if (!(name in out))
            continue;
        if (value === null) {
            assertEqual(out[name], null, where + '.' + name);
        } else if (property.type === 'object') {
            checkWritten(out[name], value, where + '.' + name);
        } else {
            assertEqual(out[name].length, value.length, where + '.' + name + '.length');
            for (let i = 0; i < value.length; ++i)
                checkWritten(out[name][i], value[i], `${where}.${name}[${i}]`);
        }
    }
}

// The objects written in full in `text` (those that name a property of
// `linkNames`), by name, with how often each: the objects given, each once.
function fullyWritten(text, linkNames) {
    const counts = new Map();
    const walk = (value) => {
        if (Array.isArray(value))
            value.forEach(walk);
        else if (value && typeof value === 'object') {
            if (linkNames.some((name) => name in value))
                counts.set(value.name, (counts.get(value.name) || 0) + 1);
            Object.values(value).forEach(walk);
        }
    };
    walk(JSON.parse(text));
    return counts;
}

test('JSON.stringify writes each object of a linked graph given in full once and every link it holds', () => {
    const Person = {name: 'Person', properties: {name: 'string', friends: 'Person[]'}};
    const Bag = {name: 'Bag', properties: {name: 'string', items: 'Item[]'}};
    const Item = {name: 'Item', properties: {name: 'string', owners: {type: 'linkingObjects', objectType: 'Bag', property: 'items'}}};
    const Link = {name: 'Link', properties: {name: 'string', next: 'Link'}};
    const Dir = {name: 'Dir', properties: {name: 'string', parent: 'Dir', children: 'Dir[]'}};
    const db = open([Person, Bag, Item, Link, Dir]);
    const persons = 14, items = 200, links = 2000, dirs = 400;
    db.write(() => {
        const people = [];
        for (let i = 0; i < persons; ++i)
            people.push(db.create('Person', {name: 'p' + i}));
        // Each lists the next three, so every person is reached along many ways.
        for (let i = 0; i < persons; ++i)
            for (let k = 1; k <= 3; ++k)
                people[i].friends.push(people[(i + k) % persons]);
        const bag = db.create('Bag', {name: 'bag'});
        for (let i = 0; i < items; ++i)
            bag.items.push(db.create('Item', {name: 'i' + i}));
        let next = null;
        for (let i = links - 1; i >= 0; --i)
            next = db.create('Link', {name: 'l' + i, next});
        // A binary tree whose nodes name their parent.
        const made = [];
        for (let i = 0; i < dirs; ++i) {
            const parent = i ? made[(i - 1) >> 1] : null;
            made.push(db.create('Dir', {name: 'd' + i, parent, children: []}));
            if (parent)
                parent.children.push(made[i]);
        }
    });
    const names = (prefix, count) => Array.from({length: count}, (_, i) => prefix + i);
    const linkNames = ['friends', 'owners', 'items', 'next', 'children'];
    const cases = [
        ['one person among friends', db.objects('Person')[0], ['p0']],
        ['items whose owners list them all', db.objects('Item'), names('i', items)],
        ['the bag', db.objects('Bag')[0], ['bag']],
        ['a chain', db.objects('Link').filtered('name == "l0"')[0], ['l0']],
        ['a tree from its root', db.objects('Dir').filtered('name == "d0"')[0], ['d0']],
        ['a tree as a result set', db.objects('Dir'), names('d', dirs)],
    ];
    for (const [label, value, expected] of cases) {
        const text = JSON.stringify(value);
        const counts = fullyWritten(text, linkNames);
        assertEqual([...counts.keys()].sort().join(), expected.slice().sort().join(), label);
        for (const [name, count] of counts)
            assertEqual(count, 1, label + ': ' + name);
        const parsed = JSON.parse(text);
        if (Array.isArray(parsed))
            parsed.forEach((out, i) => checkWritten(out, value[i], `${label}[${i}]`));
        else
            checkWritten(parsed, value, label);
    }
    db.close();
});

test('JSON.stringify writes every element of a long collection as itself', () => {
    // Enough elements that the collector runs while they are made.
    const Box = {name: 'Box', properties: {items: 'Item[]'}};
    const Item = {name: 'Item', properties: {name: 'string', tag: 'string'}};
    const Member = {name: 'Member', properties: {name: 'string', group: 'Group'}};
    const Group = {name: 'Group', properties: {members: {type: 'linkingObjects', objectType: 'Member', property: 'group'}}};
    const db = open([Box, Item, Member, Group]);
    const count = 3000;
    let box, group;
    db.write(() => {
        box = db.create('Box', {items: []});
        group = db.create('Group', {});
        for (let i = 0; i < count; ++i) {
            box.items.push(db.create('Item', {name: 'e' + i, tag: 'x'.repeat(40)}));
            db.create('Member', {name: 'e' + i, group});
        }
    });
    const cases = [
        ['an object listing them', box, (parsed) => parsed.items],
        ['the list', box.items, (parsed) => parsed],
        ['a result set', db.objects('Item'), (parsed) => parsed],
        ['linking objects', group, (parsed) => parsed.members],
        ['a result set of objects whose group lists them', db.objects('Member'), (parsed) => parsed],
    ];
    for (const [label, value, elements] of cases) {
        const written = elements(JSON.parse(JSON.stringify(value)));
        assertEqual(written.length, count, label);
        for (let i = 0; i < count; ++i) {
            if (!written[i] || written[i].name !== 'e' + i)
                assertEqual(written[i] && written[i].name, 'e' + i, label + ' at ' + i);
        }
    }
    db.close();
});

test('JSON.stringify of an object at the head of a chain deeper than the engine writes plain objects writes two links', () => {
    const Link = {name: 'Link', properties: {id: 'int', next: 'Link'}};
    const db = open([Link]);
    const depth = 100000;
    let head = null;
    db.write(() => {
        for (let i = depth - 1; i >= 0; --i)
            head = db.create('Link', {id: i, next: head});
    });
    let plain = null;
    for (let i = depth - 1; i >= 0; --i)
        plain = {id: i, next: plain};
    assert(assertThrows(() => JSON.stringify(plain)) instanceof RangeError, 'plain objects that deep');
    assertEqual(JSON.stringify(head), '{"id":0,"next":{"id":1}}');
    db.close();
});

test('JSON.stringify of one person or a screen of a social graph writes them and their friends, not the graph', () => {
    const Person = {name: 'Person', primaryKey: 'id', properties: {id: 'int', name: 'string', friends: 'Person[]'}};
    const db = open([Person]);
    const count = 600;
    const friendsOf = (i) => [1, 7, count - 1].map((k) => (i + k) % count);
    db.write(() => {
        const people = [];
        for (let i = 0; i < count; ++i)
            people.push(db.create('Person', {id: i, name: 'p' + i, friends: []}));
        for (let i = 0; i < count; ++i)
            friendsOf(i).forEach((k) => people[i].friends.push(people[k]));
    });
    const own = (i) => `{"id":${i},"name":"p${i}"}`;
    const full = (i) => `{"id":${i},"name":"p${i}","friends":[${friendsOf(i).map(own).join()}]}`;
    const screen = Array.from({length: 100}, (_, i) => i + 50);
    const people = db.objects('Person');
    const cases = [
        ['one person', db.objectForPrimaryKey('Person', 5), full(5)],
        ['a screen as a result set', people.filtered('id >= 50 AND id < 150'), `[${screen.map(full).join()}]`],
        ['a screen in a plain object', {screen: Array.from(people).slice(50, 150)}, `{"screen":[${screen.map(full).join()}]}`],
        ['the friends of one person', people[5].friends, `[${friendsOf(5).map(full).join()}]`],
    ];
    for (const [label, value, expected] of cases)
        assertEqual(JSON.stringify(value), expected, label);

    // Each friend names its key, so the whole type read back links as it did.
    const copy = open([Person]);
    copy.write(() => JSON.parse(JSON.stringify(people)).forEach((person) => copy.create('Person', person, true)));
    const copied = copy.objects('Person').sorted('id');
    assertEqual(copied.length, count);
    for (let i = 0; i < count; ++i) {
        const ids = Array.from(copied[i].friends, (friend) => friend.id).join();
        if (ids !== friendsOf(i).join())
            assertEqual(ids, friendsOf(i).join(), 'the friends of ' + i);
    }
    copy.close();
    db.close();
});

test('JSON.stringify writes binary values as Base64 text that create and assignment take back byte for byte', () => {
    const Doc = {name: 'Doc', primaryKey: 'id',
                 properties: {id: 'int', avatar: 'data', thumb: 'data?', pages: 'data[]', notes: 'data?[]'}};
    const db = open([Doc]);
    // Lengths around each group of three; 256 bytes hold every byte value.
    const bytes = (length, seed) => Uint8Array.from({length}, (_, k) => (k * 31 + seed) & 255).buffer;
    const count = 40;
    db.write(() => {
        db.create('Doc', {id: -1, avatar: new Uint8Array([1, 2, 3]).buffer, thumb: null,
                          pages: [new Uint8Array([255, 0]).buffer, new ArrayBuffer(0)], notes: [null, new Uint8Array([1]).buffer]});
        for (let i = 0; i < count; ++i) {
            db.create('Doc', {id: i, avatar: bytes(i % 3 ? i % 8 : 256, i), thumb: i % 4 ? bytes(i % 5, i + 1) : null,
                              pages: [bytes(i % 7, i), bytes(256 + i, i)], notes: i % 2 ? [null, bytes(i % 4, i)] : []});
        }
    });
    assertEqual(JSON.stringify(db.objectForPrimaryKey('Doc', -1)),
                '{"id":-1,"avatar":"AQID","thumb":null,"pages":["/wA=",""],"notes":[null,"AQ=="]}');
    assertEqual(JSON.stringify(db.objectForPrimaryKey('Doc', -1).pages), '["/wA=",""]');

    const same = (a, b) => {
        if (a === null || b === null)
            return a === b;
        const x = new Uint8Array(a), y = new Uint8Array(b);
        return x.length === y.length && x.every((v, k) => v === y[k]);
    };
    const sameDoc = (a, b) => same(a.avatar, b.avatar) && same(a.thumb, b.thumb) &&
        ['pages', 'notes'].every((name) =>
            a[name].length === b[name].length && Array.from(a[name]).every((v, k) => same(v, b[name][k])));
    const docs = db.objects('Doc').sorted('id');
    const parsed = JSON.parse(JSON.stringify(docs));
    const copy = open([Doc]);
    // Half created from the text, half created empty and assigned it.
    copy.write(() => parsed.forEach((doc) => {
        if (doc.id % 2)
            return copy.create('Doc', doc);
        const made = copy.create('Doc', {id: doc.id, avatar: '', pages: []});
        for (const name of ['avatar', 'thumb', 'pages'])
            made[name] = doc[name];
        doc.notes.forEach((note) => made.notes.push(note));
    }));
    const copied = copy.objects('Doc').sorted('id');
    assertEqual(copied.length, count + 1);
    for (let i = 0; i < copied.length; ++i)
        assert(sameDoc(copied[i], docs[i]), 'the bytes of ' + docs[i].id);

    // Text that is not Base64 as written here is refused as a value of the wrong type.
    const made = copy.objects('Doc')[0];
    const refusals = [
        ['create', () => copy.create('Doc', {id: 100, avatar: 'hello world', pages: []}), 'Doc.avatar must be of type'],
        ['create without padding', () => copy.create('Doc', {id: 100, avatar: 'AQ', pages: []}), 'Doc.avatar must be of type'],
        ['create a list', () => copy.create('Doc', {id: 100, avatar: '', pages: ['AQ==', 'x y']}), 'Doc.pages must be of type'],
        ['assign', () => { made.thumb = 'not base64'; }, 'Doc.thumb must be of type'],
        ['push', () => made.pages.push('AQ=?'), 'Property must be of type'],
    ];
    for (const [label, write, text] of refusals) {
        const error = assertThrows(() => copy.write(write));
        assert(error.message.startsWith(text), label + ': ' + error.message);
    }
    assertEqual(copy.objects('Doc').length, count + 1);
    copy.close();
    db.close();
});

// A shop's types: orders list lines (no primary key) that link products and
// name their order; customers have an address (no key) in a keyed city;
// messages hold an attachment (no key) of a keyed blob, and answer others.
const Shop = [
    {name: 'Product', primaryKey: 'sku',
     properties: {sku: 'string', name: 'string', price: 'double', weight: 'float', active: 'bool', photo: 'data?',
                  sizes: 'int[]', added: 'date', lines: {type: 'linkingObjects', objectType: 'Line', property: 'product'}}},
    {name: 'City', primaryKey: 'name', properties: {name: 'string', country: 'string'}},
    {name: 'Customer', primaryKey: 'id',
     properties: {id: 'int', name: 'string?', since: 'date?', address: 'Address', favourites: 'Product[]'}},
    {name: 'Address', properties: {street: 'string', city: 'City'}},
    {name: 'Order', primaryKey: 'id',
     properties: {id: 'int', customer: 'Customer', lines: 'Line[]', placed: 'date', paid: 'bool?', receipt: 'data',
                  tags: 'string[]'}},
    {name: 'Line', properties: {product: 'Product', qty: 'int', extras: 'Product[]', order: 'Order', weights: 'double[]'}},
    {name: 'Message', primaryKey: 'id', properties: {id: 'string', text: 'string', attachment: 'Attachment', replyTo: 'Message'}},
    {name: 'Attachment', properties: {name: 'string', file: 'Blob'}},
    {name: 'Blob', primaryKey: 'hash', properties: {hash: 'string', bytes: 'data'}},
];

test('the JSON of every type with a primary key read back with create(type, value, true) in any order restores every object and link', () => {
    const db = open(Shop);
    const bytes = (length, seed) => Uint8Array.from({length}, (_, k) => (k * 13 + seed) & 255).buffer;
    db.write(() => {
        const products = [], cities = [], customers = [], blobs = [];
        for (let i = 0; i < 12; ++i)
            products.push(db.create('Product', {sku: 's' + i, name: 'product ' + i, price: i * 1.25, weight: i / 4,
                                                active: i % 3 > 0, photo: i % 4 ? bytes(i, i) : null,
                                                sizes: Array.from({length: i % 4}, (_, k) => k * i), added: new Date(1e12 + i)}));
        for (let i = 0; i < 3; ++i)
            cities.push(db.create('City', {name: 'city ' + i, country: 'c' + (i % 2)}));
        for (let i = 0; i < 8; ++i)
            customers.push(db.create('Customer', {id: i, name: i % 5 ? 'customer ' + i : null, since: i % 3 ? new Date(i * 1e9) : null,
                                                  address: i % 4 ? {street: 'street ' + i, city: i % 2 ? cities[i % 3] : null} : null,
                                                  favourites: [products[i], products[(i * 5) % 12]].slice(0, i % 3)}));
        for (let i = 0; i < 30; ++i) {
            const order = db.create('Order', {id: i, customer: i % 7 ? customers[i % 8] : null, lines: [], placed: new Date(2e12 - i),
                                              paid: [true, false, null][i % 3], receipt: bytes(i % 5, i), tags: ['t' + (i % 4)]});
            for (let k = 0; k < i % 4; ++k)
                order.lines.push({product: (i + k) % 5 ? products[(i * 7 + k) % 12] : null, qty: 1 + k,
                                  extras: k ? [products[k], products[(i + k) % 12]] : [], order: k % 2 ? order : null,
                                  weights: [k / 2]});
        }
        for (let i = 0; i < 10; ++i)
            blobs.push(db.create('Blob', {hash: 'h' + i, bytes: bytes(3 + i, i)}));
        let previous = null;
        for (let i = 0; i < 20; ++i)
            previous = db.create('Message', {id: 'm' + i, text: 'message ' + i, replyTo: i % 3 ? previous : null,
                                             attachment: i % 2 ? {name: 'a' + i, file: i % 5 ? blobs[i % 10] : null} : null});
    });

    // Everything an object holds, an object with a primary key by its key,
    // one without in full: two files agree exactly when they hold the same.
    const show = (value) => {
        if (value === null)
            return 'null';
        if (value instanceof ArrayBuffer)
            return '<' + new Uint8Array(value).join() + '>';
        if (value instanceof Date)
            return 'date ' + value.getTime();
        if (typeof value === 'object' && typeof value.objectSchema === 'function') {
            const key = value.objectSchema().primaryKey;
            return key ? '#' + value[key] : describe(value);
        }
        if (typeof value === 'object')
            return '[' + Array.from(value, show).join() + ']';
        return JSON.stringify(value);
    };
    const describe = (object) =>
        '{' + Object.keys(object.objectSchema().properties).map((name) => name + ':' + show(object[name])).join() + '}';
    const contents = (file) => Shop.map((type) => {
        const objects = type.primaryKey ? file.objects(type.name).sorted(type.primaryKey) : file.objects(type.name);
        return type.name + ' ' + objects.length + (type.primaryKey ? ' ' + Array.from(objects, describe).join(' ') : '');
    });
    const expected = contents(db);
    const linkingFirst = ['Order', 'Message', 'Customer', 'Product', 'City', 'Blob'];
    const texts = new Map(linkingFirst.map((name) => [name, JSON.stringify(db.objects(name))]));
    const orders = [['each type before the types it links', linkingFirst],
                    ['each type after the types it links', linkingFirst.slice().reverse()]];
    for (const [label, order] of orders) {
        const copy = open(Shop);
        copy.write(() => order.forEach((name) => JSON.parse(texts.get(name)).forEach((value) => copy.create(name, value, true))));
        const restored = contents(copy);
        for (let i = 0; i < Shop.length; ++i)
            assertEqual(restored[i], expected[i], label + ': ' + Shop[i].name);
        copy.close();
    }
    db.close();
});

test('JSON.stringify writes the keyed objects that the links of an object without a key lead to, and nothing further', () => {
    const Note = {name: 'Note', properties: {text: 'string'}};
    const Step = {name: 'Step', properties: {n: 'int', mark: 'City', next: 'Step', note: 'Note'}};
    const Line = {name: 'Line', properties: {product: 'Product', qty: 'int', extras: 'Product[]', order: 'Order', note: 'Note'}};
    const schema = Shop.filter((type) => type.name !== 'Line').concat([Line, Note, Step]);
    const db = open(schema);
    let order, product, message, head;
    db.write(() => {
        const city = db.create('City', {name: 'paris', country: 'fr'});
        product = db.create('Product', {sku: 's7', name: 'pen', price: 2.5, weight: 0.5, active: true, photo: null,
                                        sizes: [1], added: new Date(0)});
        const customer = db.create('Customer', {id: 1, name: 'alice', since: null, address: {street: 'rue', city},
                                                favourites: [product]});
        order = db.create('Order', {id: 7, customer, lines: [], placed: new Date(0), paid: null, receipt: new ArrayBuffer(0), tags: []});
        order.lines.push({product, qty: 2, extras: [product, product], order, note: {text: 'gift'}});
        order.lines.push({product: null, qty: 1, extras: [], order: null, note: null});
        const blob = db.create('Blob', {hash: 'h', bytes: new Uint8Array([1]).buffer});
        message = db.create('Message', {id: 'm', text: 'hi', attachment: {name: 'a', file: blob}, replyTo: null});
        db.create('Message', {id: 'r', text: 're', attachment: null, replyTo: message});
        let next = null;
        for (let n = 3; n >= 0; --n)
            next = db.create('Step', {n, mark: city, next, note: {text: 'n' + n}});
        head = next;
    });
    const pen = '{"sku":"s7","name":"pen","price":2.5,"weight":0.5,"active":true,"photo":null,"sizes":[1],"added":"1970-01-01T00:00:00.000Z"}';
    const order7 = '{"id":7,"placed":"1970-01-01T00:00:00.000Z","paid":null,"receipt":"","tags":[]}';
    const line = (product, qty, extras, order) => `{"product":${product},"qty":${qty},"extras":[${extras}],"order":${order}}`;
    const lines = [line(pen, 2, [pen, pen].join(), order7), line('null', 1, '', 'null')].join();
    const paris = '{"name":"paris","country":"fr"}';
    const cases = [
        ['an order: its lines with their keyed product, extras and order, not their note; its customer without an address',
         order, `{"id":7,"customer":{"id":1,"name":"alice","since":null},"lines":[${lines}],` +
                 '"placed":"1970-01-01T00:00:00.000Z","paid":null,"receipt":"","tags":[]}'],
        ['the lines of a product, reached through linking objects, with their keyed links',
         product, pen.slice(0, -1) + `,"lines":[${line(pen, 2, [pen, pen].join(), order7)}]}`],
        ['a message: its attachment with its blob; a keyed message it answers by its own values',
         db.objects('Message').filtered('id == "r"')[0],
         '{"id":"r","text":"re","attachment":null,"replyTo":{"id":"m","text":"hi"}}'],
        ['a message given itself', message, '{"id":"m","text":"hi","attachment":{"name":"a","file":{"hash":"h","bytes":"AQ=="}},"replyTo":null}'],
        ['a customer: the address with its city', db.objects('Customer')[0],
         `{"id":1,"name":"alice","since":null,"address":{"street":"rue","city":${paris}},"favourites":[${pen}]}`],
        ['a chain without keys: two steps, the second with its keyed mark, not its next or its note',
         head, `{"n":0,"mark":${paris},"next":{"n":1,"mark":${paris}},"note":{"text":"n0"}}`],
    ];
    for (const [label, value, expected] of cases)
        assertEqual(JSON.stringify(value), expected, label);
    db.close();
});
