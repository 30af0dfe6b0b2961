// What JSON.stringify writes for the database's objects and collections: an
// object's properties, a collection (a list, a result set, linking objects) as
// an array, each object in full once and, wherever else a link leads to it
// (back along its own way or from elsewhere), with its own values, so that
// links back end and no link that holds an object reads as null.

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

test('JSON.stringify writes collections as arrays and an object met again with its own values', () => {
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
        ['a task: its project lists it (met again) and a sibling (first reached there)',
         first, t1(p([t1(), t2(p())].join()))],
        ['the project: its linking objects as an array',
         project, p([t1(p()), t2(p())].join())],
        ['the linking objects themselves: each task in full in its place, the project lists them by their values',
         project.tasks, `[${t1(p([t1(), t2()].join()))},${t2(p())}]`],
        ['a list of values', first.tags, '["x","y"]'],
        ['links to each other, a list holding its owner, and an object listed twice',
         a, `{"name":"a","next":{"name":"b","next":{"name":"a"},"kids":[]},"kids":[{"name":"a"},${c},{"name":"c"}]}`],
        ['a result set', db.objects('Node').filtered('name == "b"'),
         `[{"name":"b","next":{"name":"a","next":{"name":"b"},"kids":[{"name":"a"},${c},{"name":"c"}]},"kids":[]}]`],
        ['a result set whose elements link to each other: each in full in its place',
         db.objects('Node'),
         `[{"name":"a","next":{"name":"b"},"kids":[{"name":"a"},{"name":"c"},{"name":"c"}]},` +
         `{"name":"b","next":{"name":"a"},"kids":[]},${c}]`],
        ['a list of objects given itself: an element listed twice is written in full at each place',
         a.kids, `[{"name":"a","next":{"name":"b","next":{"name":"a"},"kids":[]},"kids":[{"name":"a"},{"name":"c"},{"name":"c"}]},${c},${c}]`],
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
        ['the tree from its root, each child\'s parent by its values', db.objects('Folder').filtered('name == "root"')[0],
         folder('root', `"parent":null,"children":[` +
                        folder('docs', `"parent":${folder('root')},"children":[` +
                                       folder('notes', `"parent":${folder('docs')},"children":[]`) + ']') + ']')],
        ['items sharing tags', db.objects('Item'),
         '[{"name":"i1","tags":[{"name":"red","items":[{"name":"i1"},{"name":"i2"}]},{"name":"blue","items":[{"name":"i1"},{"name":"i2"}]}]},' +
         '{"name":"i2","tags":[{"name":"blue"},{"name":"red"}]}]'],
        ['a cycle of three: the first met again by its values', db.objects('Ring').filtered('name == "r1"')[0],
         '{"name":"r1","next":{"name":"r3","next":{"name":"r2","next":{"name":"r1"}}}}'],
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
// `linkNames`), by name, with how often each.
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

test('JSON.stringify writes each object of a linked graph in full once and every link it holds', () => {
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
        ['one person among friends', db.objects('Person')[0], names('p', persons)],
        ['items whose owners list them all', db.objects('Item'), ['bag', ...names('i', items)]],
        ['the bag', db.objects('Bag')[0], ['bag', ...names('i', items)]],
        ['a chain', db.objects('Link').filtered('name == "l0"')[0], names('l', links)],
        ['a tree from its root', db.objects('Dir').filtered('name == "d0"')[0], names('d', dirs)],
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

test('JSON.stringify of a chain deeper than the engine writes plain objects throws, as for plain objects', () => {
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
    for (const value of [plain, head]) {
        let thrown = null;
        try {
            JSON.stringify(value);
        } catch (e) {
            thrown = e;
        }
        assertEqual(thrown instanceof RangeError, true, String(thrown));
    }
    db.close();
});
