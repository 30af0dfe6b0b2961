// What JSON.stringify writes for the database's objects and collections: an
// object's properties, a collection (a list, a result set, linking objects) as
// an array, and an object met again on its own way from where the writing
// began as null, so that links back end.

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

test('JSON.stringify writes collections as arrays and cuts a way back to an object', () => {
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
        ['the linking objects themselves',
         project.tasks, `[{"title":"t1","project":{"name":"p","tasks":[null,${t2('null')}]},"tags":["x","y"]},` +
                        `{"title":"t2","project":{"name":"p","tasks":[{"title":"t1","project":null,"tags":["x","y"]},null]},"tags":[]}]`],
        ['a list of values', first.tags, '["x","y"]'],
        ['links to each other, a list holding its owner, and an object listed twice',
         a, `{"name":"a","next":{"name":"b","next":null,"kids":[]},"kids":[null,${c},${c}]}`],
        ['a result set', db.objects('Node').filtered('name == "b"'),
         `[{"name":"b","next":{"name":"a","next":null,"kids":[null,${c},${c}]},"kids":[]}]`],
        ['an object inside a plain one', {node: b.next.kids[1]}, `{"node":${c}}`],
    ];
    for (const [label, value, expected] of cases)
        assertEqual(JSON.stringify(value), expected, label);
    db.close();
});
