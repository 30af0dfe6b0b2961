// What JSON.stringify writes for the database's objects and collections: an
// object's properties, a collection (a list, a result set, linking objects) as
// an array, and an object written already from where the writing began (met
// again on its own way or through another link) as null, so that links back
// end and each object is written in full once.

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

test('JSON.stringify writes collections as arrays and an object written already as null', () => {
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
    const t2 = (project) => `{"title":"t2","project":${project},"tags":[]}`;
    const c = '{"name":"c","next":null,"kids":[]}';
    const cases = [
        ['a task: its project lists it and a sibling, which both lead back',
         first, `{"title":"t1","project":{"name":"p","tasks":[null,${t2('null')}]},"tags":["x","y"]}`],
        ['the project: its linking objects as an array',
         project, `{"name":"p","tasks":[{"title":"t1","project":null,"tags":["x","y"]},${t2('null')}]}`],
        ['the linking objects themselves: each task in its place, so the project lists neither',
         project.tasks, `[{"title":"t1","project":{"name":"p","tasks":[null,null]},"tags":["x","y"]},${t2('null')}]`],
        ['a list of values', first.tags, '["x","y"]'],
        ['links to each other, a list holding its owner, and an object listed twice',
         a, `{"name":"a","next":{"name":"b","next":null,"kids":[]},"kids":[null,${c},null]}`],
        ['a result set', db.objects('Node').filtered('name == "b"'),
         `[{"name":"b","next":{"name":"a","next":null,"kids":[null,${c},null]},"kids":[]}]`],
        ['a result set whose elements link to each other', db.objects('Node'),
         `[{"name":"a","next":null,"kids":[null,null,null]},{"name":"b","next":null,"kids":[]},${c}]`],
        ['each writing begins afresh', [a.kids[1], a.kids[1]], `[${c},${c}]`],
        ['an object inside a plain one', {node: b.next.kids[1]}, `{"node":${c}}`],
    ];
    for (const [label, value, expected] of cases)
        assertEqual(JSON.stringify(value), expected, label);
    db.close();
});

// The names of the objects written in full in `text`, with how often each.
function writtenNames(text) {
    const counts = new Map();
    const walk = (value) => {
        if (Array.isArray(value))
            value.forEach(walk);
        else if (value && typeof value === 'object') {
            counts.set(value.name, (counts.get(value.name) || 0) + 1);
            Object.values(value).forEach(walk);
        }
    };
    walk(JSON.parse(text));
    return counts;
}

test('JSON.stringify writes each object of a linked graph in full once', () => {
    const Person = {name: 'Person', properties: {name: 'string', friends: 'Person[]'}};
    const Bag = {name: 'Bag', properties: {name: 'string', items: 'Item[]'}};
    const Item = {name: 'Item', properties: {name: 'string', owners: {type: 'linkingObjects', objectType: 'Bag', property: 'items'}}};
    const Link = {name: 'Link', properties: {name: 'string', next: 'Link'}};
    const db = open([Person, Bag, Item, Link]);
    const persons = 14, items = 200, links = 2000;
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
    });
    const names = (prefix, count) => Array.from({length: count}, (_, i) => prefix + i);
    const cases = [
        ['one person among friends', db.objects('Person')[0], names('p', persons)],
        ['items whose owners list them all', db.objects('Item'), ['bag', ...names('i', items)]],
        ['the bag', db.objects('Bag')[0], ['bag', ...names('i', items)]],
        ['a chain', db.objects('Link').filtered('name == "l0"')[0], names('l', links)],
    ];
    for (const [label, value, expected] of cases) {
        const counts = writtenNames(JSON.stringify(value));
        assertEqual([...counts.keys()].sort().join(), expected.slice().sort().join(), label);
        for (const [name, count] of counts)
            assertEqual(count, 1, label + ': ' + name);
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
