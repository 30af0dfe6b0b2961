// Engine values the binding makes or reads stay alive while it still needs
// them: a collection in the middle of a call frees what only C++ memory holds.
// These also run with the engine collecting often (see test/CMakeLists.txt).

let fileCounter = 0;
function freshPath() { return 'collector' + (++fileCounter) + '.ombix'; }

// A type whose constructor collects now and then, so that a collection runs
// while the binding makes instances of it.
function collectingType(every) {
    let made = 0;
    function Node() {
        if (++made % every === 0)
            collectGarbage();
    }
    Node.schema = {name: 'Node', properties: {n: 'int'}};
    return Node;
}

test('splice hands back every removed object whole', () => {
    const Node = collectingType(50);
    const Holder = {name: 'Holder', properties: {nodes: 'Node[]'}};
    const db = new Ombix({path: freshPath(), schema: [Node, Holder]});
    const count = 600;
    let holder;
    db.write(() => {
        holder = db.create('Holder', {nodes: []});
        for (let i = 0; i < count; ++i)
            holder.nodes.push({n: i});
    });
    db.write(() => {
        const removed = holder.nodes.splice(100, 400, {n: -1});
        assertEqual(removed.length, 400);
        let wrong = 0;
        removed.forEach((node, i) => { if (!(node instanceof Node) || node.n !== 100 + i) ++wrong; });
        assertEqual(wrong, 0, 'removed objects that read wrong');
        const all = holder.nodes.splice(0);
        assertEqual(all.length, count - 399);
        const expected = [...Array(100).keys(), -1, ...[...Array(100).keys()].map(k => 500 + k)];
        assertEqual(all.map(node => node.n).join(), expected.join());
    });
});

test('the schema getter describes every type', () => {
    const schema = [];
    for (let t = 0; t < 40; ++t)
        schema.push({name: 'Type' + t, primaryKey: 'key', properties: {key: 'int', text: 'string?'}});
    const db = new Ombix({path: freshPath(), schema});
    // A setter inherited by every plain object runs while the getter builds
    // the descriptions, and collects.
    Object.defineProperty(Object.prototype, 'primaryKey', {
        configurable: true,
        set(value) {
            Object.defineProperty(this, 'primaryKey', {value, enumerable: true, writable: true, configurable: true});
            collectGarbage();
        },
    });
    let described;
    try {
        described = db.schema;
    } finally {
        delete Object.prototype.primaryKey;
    }
    assertEqual(described.map(entry => entry.name).sort().join(), schema.map(entry => entry.name).sort().join());
    for (const entry of described) {
        assertEqual(entry.primaryKey, 'key');
        assertEqual(Object.keys(entry.properties).join(), 'key,text');
        assertEqual(entry.properties.text.type + entry.properties.text.optional, 'stringtrue');
    }
    db.close();
});

test('migration and compact functions made by getters live through the opening', () => {
    const path = freshPath();
    const Tag = {name: 'Tag', properties: {label: 'string'}};
    const first = new Ombix({path, schema: [Tag]});
    first.write(() => first.create('Tag', {label: 'a'}));
    first.close();

    // Each getter makes a fresh function that nothing but the binding holds;
    // a later getter collects and fills the freed cells with other functions.
    const calls = [];
    let decoys;
    const refill = () => {
        collectGarbage();
        decoys = [];
        for (let i = 0; i < 20000; ++i)
            decoys.push(function () { calls.push('decoy'); return false; });
        return false;
    };
    const TagV2 = {name: 'Tag', properties: {label: 'string', n: 'int'}};
    const db = new Ombix({
        path, schema: [TagV2], schemaVersion: 1,
        get shouldCompactOnLaunch() { return () => { calls.push('compact'); return false; }; },
        get migration() { return (oldDb, newDb) => { calls.push('migration'); }; },
        get _cache() { return refill(); },
    });
    assertEqual(calls.join(), 'compact,migration');
    assertEqual(db.objects('Tag').length, 1);
    db.close();
});
