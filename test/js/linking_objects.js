// A linking-objects property read again and again: an object hands back the
// result it made at every read for as long as it lives, and that lists what
// `linkingObjects()` (which makes a new result each call) lists, through every
// kind of write, a cancelled one, a delete that moves rows, the object's own
// deletion and another handle's commit.

const Folder = {name: 'Folder', primaryKey: 'id',
                properties: {id: 'int', notes: {type: 'linkingObjects', objectType: 'Note', property: 'folder'}}};
const Note = {name: 'Note', primaryKey: 'id', properties: {id: 'int', folder: 'Folder?'}};
const schema = [Folder, Note];

let fileCounter = 0;
function freshPath() { return 'linking' + (++fileCounter) + '.ombix'; }

function generator(seed) {
    let x = seed >>> 0;
    return () => { x = (x * 1664525 + 1013904223) >>> 0; return x / 4294967296; };
}

const ids = (collection) => Array.from(collection, (note) => note.id).sort((a, b) => a - b).join();

test('a repeated read gives the same live result, listing what a fresh one lists', () => {
    const path = freshPath();
    const db = new Ombix({path, schema});
    const other = new Ombix({path, schema, _cache: false});
    const seed = 20261217;
    const random = generator(seed);
    const pick = (n) => Math.floor(random() * n);
    let nextFolder = 1, nextNote = 1;
    db.write(() => {
        for (; nextFolder <= 8; ++nextFolder) db.create('Folder', {id: nextFolder});
        for (; nextNote <= 80; ++nextNote) db.create('Note', {id: nextNote, folder: db.objectForPrimaryKey('Folder', 1 + nextNote % 8)});
    });
    // Objects held across the steps, and the results read from them before.
    let held = Array.from(db.objects('Folder'));
    let earlier = held.map((f) => f.notes);
    const folders = () => db.objects('Folder');
    const notes = () => db.objects('Note');
    const steps = [
        ['a note into a folder', () => db.write(() => db.create('Note', {id: nextNote++, folder: folders()[pick(folders().length)]}))],
        ['a note moved', () => db.write(() => { notes()[pick(notes().length)].folder = folders()[pick(folders().length)]; })],
        ['a note unlinked', () => db.write(() => { notes()[pick(notes().length)].folder = null; })],
        ['a note deleted', () => db.write(() => db.delete(notes()[pick(notes().length)]))],
        ['a folder deleted, the last one moving into its row', () => db.write(() => db.delete(folders()[pick(folders().length)]))],
        ['a folder made', () => db.write(() => db.create('Folder', {id: nextFolder++}))],
        ['a cancelled write', () => {
            db.beginTransaction();
            db.delete(folders()[pick(folders().length)]);
            db.create('Note', {id: 1e6, folder: folders()[0]});
            db.cancelTransaction();
        }],
        ['another handle commits, this one advances on the loop', () => {
            const id = nextNote++;
            other.write(() => {
                const fs = other.objects('Folder');
                other.create('Note', {id, folder: fs[pick(fs.length)]});
            });
            assert(runLoopUntil(() => db.objectForPrimaryKey('Note', id), 5000), 'the commit never arrived');
        }],
        ['reads only', () => {}],
    ];
    for (let round = 0; round < 300; ++round) {
        const [name, step] = steps[pick(steps.length)];
        const where = `seed ${seed} round ${round}: ${name}`;
        step();
        if (folders().length < 3)
            db.write(() => { db.create('Folder', {id: nextFolder++}); });
        held.forEach((f, i) => {
            if (!f.isValid()) {
                assertThrows(() => f.notes, 'Accessing object of type Folder which has been invalidated or deleted');
                return;
            }
            const fresh = ids(f.linkingObjects('Note', 'folder'));
            const read = f.notes;
            assert(read === f.notes, `${where}: a second read made another result`);
            assert(read === earlier[i], `${where}: a read after writes made another result`);
            assertEqual(ids(read), fresh, `${where}: folder ${f.id}`);
            assertEqual(ids(earlier[i]), fresh, `${where}: folder ${f.id} read before`);
        });
        if (round % 50 === 49) {
            held = Array.from(folders());
            earlier = held.map((f) => f.notes);
            collectGarbage();
        }
    }
    other.close();
    db.close();
});

test('a listener on the result an object hands back hears what one on a fresh result hears', () => {
    const db = new Ombix({path: freshPath(), schema});
    db.write(() => {
        const f = db.create('Folder', {id: 1});
        db.create('Folder', {id: 2});
        for (let i = 1; i <= 5; ++i) db.create('Note', {id: i, folder: f});
    });
    const f = db.objectForPrimaryKey('Folder', 1);
    const heard = {kept: [], fresh: []};
    const listen = (into) => (c, changes) =>
        into.push(`${c.length} +${changes.insertions.join(',')} -${changes.deletions.join(',')} ~${changes.modifications.join(',')}`);
    f.notes.addListener(listen(heard.kept));
    f.linkingObjects('Note', 'folder').addListener(listen(heard.fresh));
    const writes = [
        () => db.create('Note', {id: 6, folder: f}),
        () => { db.objectForPrimaryKey('Note', 2).folder = db.objectForPrimaryKey('Folder', 2); },
        () => db.delete(db.objectForPrimaryKey('Note', 4)),
        () => db.create('Note', {id: 7, folder: db.objectForPrimaryKey('Folder', 2)}),
    ];
    runLoopUntil(() => heard.kept.length === 1 && heard.fresh.length === 1, 5000);
    for (const write of writes) {
        const before = heard.fresh.length;
        db.write(write);
        runLoopUntil(() => heard.fresh.length > before && heard.kept.length === heard.fresh.length, 5000);
        collectGarbage();
    }
    assertEqual(heard.kept.join(' | '), heard.fresh.join(' | '));
    assertEqual(heard.fresh.length >= 4, true, heard.fresh.join(' | '));
    f.notes.removeAllListeners();
    db.close();
});

test('a listener added through one read of linking objects is removed through a later read, whatever was written between', () => {
    const db = new Ombix({path: freshPath(), schema});
    db.write(() => db.create('Folder', {id: 1}));
    const f = db.objectForPrimaryKey('Folder', 1);
    const cases = [
        ['nothing written', () => {}],
        ['a note into the folder', () => db.write(() => db.create('Note', {id: 100, folder: f}))],
        ['a note elsewhere', () => db.write(() => db.create('Note', {id: 101, folder: null}))],
        ['another folder', () => db.write(() => db.create('Folder', {id: 2}))],
    ];
    for (const [label, between] of cases) {
        let calls = 0;
        const listener = () => { ++calls; };
        f.notes.addListener(listener);
        assert(runLoopUntil(() => calls === 1, 5000), label + ': the first call never came');
        between();
        runLoopUntil(() => false, 50);
        f.notes.removeListener(listener);
        const before = calls;
        db.write(() => db.create('Note', {id: db.objects('Note').length + 200, folder: f}));
        runLoopUntil(() => false, 100);
        assertEqual(calls, before, label + ': called after its removal');
    }
    db.close();
});
