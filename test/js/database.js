// Opening databases, writing and deleting objects, and the members of the
// class Ombix, as application code uses them.

const Dog = {name: 'Dog', properties: {name: 'string', age: {type: 'int', default: 1}, owner: 'Person'}};
const Person = {
    name: 'Person',
    primaryKey: 'id',
    properties: {
        id: 'int', name: 'string', nick: 'string?', dogs: 'Dog[]',
        pets: {type: 'linkingObjects', objectType: 'Dog', property: 'owner'},
    },
};
const Tag = {name: 'Tag', primaryKey: 'label', properties: {label: 'string', uses: 'int'}};
const schema = [Dog, Person, Tag];

let fileCounter = 0;
function freshPath() { return 'db' + (++fileCounter) + '.ombix'; }
function open(extra) { return new Ombix(Object.assign({path: freshPath(), schema}, extra || {})); }

test('configuration objects open databases or fail with their messages', () => {
    const fn = () => true;
    const cases = [
        [{schema: []}, null],
        [{readOnly: true, deleteOmbixIfMigrationNeeded: true},
         "Cannot set 'deleteOmbixIfMigrationNeeded' when 'readOnly' is set."],
        [{readOnly: true, shouldCompactOnLaunch: 5}, "Cannot set 'shouldCompactOnLaunch' when 'readOnly' is set."],
        [{deleteOmbixIfMigrationNeeded: true, migration: 5}, "migration must be of type 'function', got (5)"],
        [{deleteOmbixIfMigrationNeeded: true, migration: fn},
         "Cannot include 'migration' when 'deleteOmbixIfMigrationNeeded' is set."],
        [{deleteOmbixIfMigrationNeeded: false, migration: fn}, null],
        [{sync: true, shouldCompactOnLaunch: fn}, null],
        [{path: 5}, "path must be of type 'string', got (5)"],
        [{inMemory: 'yes'}, "inMemory must be of type 'boolean', got (yes)"],
        [{schemaVersion: 'one'}, "schemaVersion must be of type 'number', got (one)"],
        [{schema: {}}, "schema must be of type 'array', got ([object Object])"],
        [{encryptionKey: 'k'}, undefined],
        [{sync: {}}, "user must be of type 'User', got (undefined)"],
        [{get path() { throw new Error('from a getter'); }}, 'from a getter'],
    ];
    for (const [config, expected] of cases) {
        const label = Object.getOwnPropertyNames(config).join();
        if (!('path' in config))
            config.path = freshPath();
        if (expected === null) {
            const db = new Ombix(config);
            assertEqual(db.isClosed, false, label);
            db.close();
        } else {
            assertThrows(() => new Ombix(config), expected);
        }
    }
    // The schema version: 0 with a schema and none given, as given, or unset.
    assertEqual(new Ombix({path: freshPath(), schema: []}).schemaVersion, 0);
    assertEqual(new Ombix({path: freshPath(), schema: [], schemaVersion: 3}).schemaVersion, 3);
    assertEqual(new Ombix({path: freshPath()}).schemaVersion, 18446744073709551616);
});

test('argument forms of the constructor', () => {
    assertThrows(() => new Ombix('a', 'b'), "Invalid arguments when constructing 'Ombix'");
    for (const value of [5, null, undefined, true])
        assertThrows(() => new Ombix(value), "Invalid arguments when constructing 'Ombix'");
    const relative = new Ombix('plain.ombix');
    assert(relative.path.endsWith('/plain.ombix') && relative.path[0] === '/', relative.path);
    const dotted = new Ombix('./dotted.ombix');
    assertEqual(dotted.path, './dotted.ombix');
    const nested = new Ombix('deeper/and/deeper.ombix');
    assert(nested.path.endsWith('/deeper/and/deeper.ombix'));
    dotted.close();
    assertEqual(Ombix.deleteFile({path: './dotted.ombix'}), undefined);

    const saved = Ombix.defaultPath;
    Ombix.defaultPath = saved.replace(/[^/]*$/, 'other.ombix');
    assertEqual(new Ombix().path, Ombix.defaultPath);
    assertEqual(new Ombix({}).path, Ombix.defaultPath);
    Ombix.defaultPath = '';
    assertEqual(new Ombix().path, saved);
    assertThrows(() => { Ombix.defaultPath = 3; }, "defaultPath must be of type 'string', got (3)");
});

test('an empty path names no file: every call refuses it and leaves the working folder as it was', () => {
    // The working folder's own, which the companions of '' would be.
    writeFile('.lock', 'my lock notes');
    writeFile('.note', 'my note');
    writeFile('.management/keep.txt', 'mine');
    // Every name made after '' starts with '.'; the other tests' files do not.
    const dotted = () => JSON.stringify(Object.entries(folderContents('.')).filter(([n]) => n[0] === '.'));
    const before = dotted();
    assertEqual(before, JSON.stringify(
        [['.lock', 'my lock notes'], ['.management', '<folder>'], ['.management/keep.txt', 'mine'], ['.note', 'my note']]));
    const calls = {
        'new Ombix({path: \'\'})': () => new Ombix({path: ''}),
        'new Ombix({path: \'\', schema})': () => new Ombix({path: '', schema}),
        'new Ombix(\'\')': () => new Ombix(''),
        'Ombix.deleteFile': () => Ombix.deleteFile({path: ''}),
        'Ombix.schemaVersion': () => Ombix.schemaVersion(''),
    };
    for (const [name, call] of Object.entries(calls)) {
        let answer = 'returned';
        try { call(); } catch (e) { answer = e.message; }
        assertEqual(dotted(), before, name + ' left the folder');
        assertEqual(answer, 'An empty path names no Ombix file.', name);
    }
});

test('two opens of one path share or refuse', () => {
    const path = freshPath();
    const a = new Ombix({path, schema});
    const b = new Ombix({path, schema});
    a.beginTransaction();
    assertEqual(b.isInTransaction, true, 'one cached handle');
    a.cancelTransaction();
    const c = new Ombix({path, schema, _cache: false});
    assertEqual(c.isInTransaction, false);
    assertThrows(() => new Ombix({path, schema: [Dog], schemaVersion: 0}));
    b.close();
    assertEqual(a.isClosed, true, 'closing one closes the other');
    assertEqual(c.isClosed, false);
    assertEqual(a.path, b.path, 'the path stays after close');
});

test('a primary key retyped without a migration is refused while its objects would share a key', () => {
    const path = freshPath();
    const Item = {name: 'Item', primaryKey: 'id', properties: {id: 'int', title: 'string'}};
    const first = new Ombix({path, schema: [Item]});
    first.write(() => [1, 2, 3].forEach(id => first.create('Item', {id, title: 'item ' + id})));
    first.close();

    const ItemV2 = {name: 'Item', primaryKey: 'id', properties: {id: 'string', title: 'string'}};
    assertThrows(() => new Ombix({path, schema: [ItemV2], schemaVersion: 1}),
                 "Primary key property 'Item.id' has duplicate values after migration.");
    assertEqual(Ombix.schemaVersion(path), 0, 'the refused open changed nothing');
    const old = new Ombix({path, schema: [Item]});
    assertEqual(Array.from(old.objects('Item'), item => item.id).join(), '1,2,3');
    old.close();

    const db = new Ombix({path, schema: [ItemV2], schemaVersion: 1, migration: (oldDb, newDb) =>
        Array.from(newDb.objects('Item')).forEach((item, i) => { item.id = String(oldDb.objects('Item')[i].id); })});
    assertEqual(db.objectForPrimaryKey('Item', '2').title, 'item 2');
    assertEqual(db.objectForPrimaryKey('Item', ''), undefined);
    db.close();
});

test('the migration and compact-on-launch functions', () => {
    const path = freshPath();
    const first = new Ombix({path, schema: [Tag]});
    first.write(() => first.create('Tag', {label: 'a', uses: 1}));
    first.close();

    let kept;
    const TagV2 = {name: 'Tag', primaryKey: 'label', properties: {label: 'string', uses: 'int', score: 'int'}};
    const second = new Ombix({path, schema: [TagV2], schemaVersion: 1, migration: (oldDb, newDb) => {
        kept = [oldDb, newDb];
        assertEqual(oldDb.schemaVersion, 0);
        const tag = newDb.objectForPrimaryKey('Tag', 'a');
        tag.score = tag.uses * 10;
        // Keys may repeat until the migration ends.
        newDb.create('Tag', {label: 'b', uses: 2, score: 0});
        newDb.create('Tag', {label: 'b', uses: 3, score: 0}).label = 'c';
    }});
    assertEqual(second.objectForPrimaryKey('Tag', 'a').score, 10);
    assertEqual(second.objectForPrimaryKey('Tag', 'c').uses, 3);
    assertThrows(() => kept[0].path, 'This Ombix object holds no database');
    assertThrows(() => kept[1].objects('Tag'), 'This Ombix object holds no database');
    second.close();

    const refused = {reason: 'no'};
    let caught;
    try {
        new Ombix({path, schema: [Tag], schemaVersion: 2, migration: () => { throw refused; }});
    } catch (e) { caught = e; }
    assert(caught === refused, 'the migration exception travels unchanged');
    assertEqual(Ombix.schemaVersion(path), 1, 'the failed migration changed nothing');

    let seen;
    const compacted = new Ombix({path, schema: [TagV2], schemaVersion: 1, shouldCompactOnLaunch(total, used) {
        seen = [this instanceof Ombix, typeof total, total >= used];
        return true;
    }});
    assertEqual(JSON.stringify(seen), '[true,"number",true]');
    compacted.close();

    // The function may use the file it is asked about: the open does not wait
    // on itself. What the function opens is a handle of its own, not the one
    // being made, which closing either leaves open.
    let inside, theirs;
    const reopened = new Ombix({path, schema: [TagV2], schemaVersion: 1, shouldCompactOnLaunch() {
        theirs = new Ombix({path, schema: [TagV2], schemaVersion: 1});
        inside = [theirs.objects('Tag').length, Ombix.schemaVersion(path)];
        return true;
    }});
    assertEqual(JSON.stringify(inside), JSON.stringify([reopened.objects('Tag').length, 1]));
    reopened.close();
    assertEqual(theirs.isClosed, false, "the function's handle outlives the open's");
    assertEqual(theirs.objects('Tag').length, inside[0]);
    theirs.close();
    for (const answer of [true, false]) {
        let count;
        const own = new Ombix({path, schema: [TagV2], schemaVersion: 1, shouldCompactOnLaunch() {
            const opened = new Ombix({path, schema: [TagV2], schemaVersion: 1});
            count = opened.objects('Tag').length;
            opened.close();
            return answer;
        }});
        assertEqual(own.isClosed, false, `the open's handle, the function answering ${answer}`);
        assertEqual(own.objects('Tag').length, count, `the function answering ${answer}`);
        own.close();
    }

    // What a failed migration made and kept does not hold the file at its old
    // version: the next open at the new version migrates.
    let leftovers;
    assertThrows(() => new Ombix({path, schema: [TagV2], schemaVersion: 2, migration: (oldDb, newDb) => {
        leftovers = [newDb.objects('Tag'), newDb.objectForPrimaryKey('Tag', 'a')];
        throw new Error('half way');
    }}), 'half way');
    const retried = new Ombix({path, schema: [TagV2], schemaVersion: 2, migration: (oldDb, newDb) => {
        newDb.objectForPrimaryKey('Tag', 'a').score = 20;
    }});
    assertEqual(retried.schemaVersion, 2);
    assertEqual(retried.objectForPrimaryKey('Tag', 'a').score, 20);
    assertEqual(leftovers[0].isValid(), false);
    assertEqual(leftovers[1].isValid(), false);
    retried.close();
});

test('write cancels on an exception and refuses nesting', () => {
    const db = open();
    const thrown = new TypeError('stop');
    const e = assertThrows(() => db.write(() => {
        db.create('Person', {id: 1, name: 'Ada'});
        throw thrown;
    }));
    assert(e === thrown, 'the same exception reaches the caller');
    assertEqual(db.isInTransaction, false);
    assertEqual(db.empty, true, 'nothing left behind');

    db.write(function() {
        assert(this === db, 'this is the receiver');
        assertThrows(() => db.write(() => {}), 'The Ombix is already in a write transaction');
        db.create('Person', {id: 1, name: 'Ada'});
    });
    assertEqual(db.empty, false, 'the nested refusal kept the outer write');

    assertThrows(() => db.write(() => db.commitTransaction()), "Can't commit a non-existing write transaction");
    assertThrows(() => db.write(() => { db.cancelTransaction(); throw new Error('later'); }),
                 "Can't cancel a non-existing write transaction");
    db.beginTransaction();
    assertThrows(() => db.compact(), 'Cannot compact a Ombix within a transaction.');
    db.cancelTransaction();
    assertEqual(db.compact(), true);
    assertThrows(() => db.write(5), "JS value must be of type 'function', got (5)");
    db.close();
    assertThrows(() => new Ombix({path: db.path, readOnly: true}).write(() => {}),
                 "Can't perform transactions on read-only Ombixs.");
});

test('objects with and without primary keys: create, update, defaults', () => {
    const db = open();
    db.write(() => {
        const ada = db.create('Person', {id: 1, name: 'Ada', dogs: [{name: 'Rex'}, {name: 'Fido', age: 4}]});
        assertEqual(ada.dogs.length, 2);
        assertEqual(ada.name, 'Ada');
        assertEqual(ada.nick, null);
        assertThrows(() => db.create('Person', {id: 1, name: 'Again'}),
                     "Attempting to create an object of type 'Person' with an existing primary key value '1'.");
        assertThrows(() => db.create('Tag', {label: 'x', uses: 1}) && db.create('Tag', {label: 'x', uses: 2}),
                     "Attempting to create an object of type 'Tag' with an existing primary key value 'x'.");
        const updated = db.create('Person', {id: 1, nick: 'A'}, true);
        assertEqual(updated.name, 'Ada', 'an update keeps what it does not mention');
        assertEqual(updated.nick, 'A');
        assert(updated._isSameObject(ada));
        assertThrows(() => db.create('Person', {id: 1, nick: 'B'}, 'yes'),
                     "update must be of type 'boolean', got (yes)");
        assertThrows(() => db.create('Person', {id: 2}), "Missing value for property 'Person.name'");
        assertThrows(() => db.create('Person', {name: 'x'}), "Missing value for property 'Person.id'");
        assertThrows(() => db.create('Person', {id: 3, name: undefined}),
                     "Person.name must be of type 'string', got 'undefined' (undefined)");
        const rex = db.create('Dog', {name: 'Rex'});
        assertEqual(rex.age, 1, 'the declared default');
        db.create('Dog', {name: 'Rex'});
        assertEqual(db.objects('Dog') instanceof Ombix.Results, true);
        const fromArray = db.create('Dog', ['Bo', 9, ada]);
        assertEqual(fromArray.age, 9);
        assert(fromArray.owner._isSameObject(ada), 'an object of this database is linked, not copied');
        assertThrows(() => db.create('Dog', ['Bo', 9]), 'Array must contain values for all object properties');
        assertThrows(() => db.create('Dog', 5), "properties must be of type 'object', got (5)");
        // A nested object with an existing key: refused, or updated when asked.
        assertThrows(() => db.create('Dog', {name: 'Max', owner: {id: 1, name: 'Other'}}),
                     "Attempting to create an object of type 'Person' with an existing primary key value '1'.");
        db.create('Dog', {name: 'Max', owner: {id: 1, name: 'Ada L.'}}, true);
        assertEqual(ada.name, 'Ada L.');
        assertEqual(ada.linkingObjectsCount(), 2, 'the owners of Bo and Max');
        assertEqual(ada.pets instanceof Ombix.Results, true);
    });
    // A refused object leaves no half-made row, also in a transaction that goes on.
    db.beginTransaction();
    assertThrows(() => db.create('Person', {id: 9, nick: 'n'}), "Missing value for property 'Person.name'");
    assertThrows(() => db.create('Person', {id: 9, name: 'n', dogs: [{name: 5}]}),
                 "Dog.name must be of type 'string', got 'number' (5)");
    assertEqual(db.objectForPrimaryKey('Person', 9), undefined);
    db.commitTransaction();
    assertThrows(() => db.create('Dog', {name: 'out'}),
                 'Cannot modify managed objects outside of a write transaction.');
    assertEqual(db.objectForPrimaryKey('Person', 1).name, 'Ada L.');
    assertEqual(db.objectForPrimaryKey('Person', 99), undefined);
    assertEqual(db.objectForPrimaryKey('Tag', 'x').uses, 1);
    assertThrows(() => db.objectForPrimaryKey('Dog', 1), "'Dog' does not have a primary key defined");
    assertThrows(() => db.objectForPrimaryKey('Person', null), "Invalid null value for non-nullable primary key 'Person.id'.");
    assertThrows(() => db.objects(''), 'objectType cannot be empty');
    assertThrows(() => db.objects('Cat'), "Object type 'Cat' not found in schema.");
    assertThrows(() => db.objects(class Cat {}), 'Constructor was not registered in the schema for this Ombix');
    assertThrows(() => db.objects('Dog', 1), 'Invalid arguments: at most 1 expected, but 2 supplied.');
});

test('objects of another database are copied into this one', () => {
    const a = open();
    const b = open();
    let source;
    a.write(() => { source = a.create('Person', {id: 7, name: 'Grace'}); });
    b.write(() => {
        const dog = b.create('Dog', {name: 'Rex', owner: source});
        assert(!dog.owner._isSameObject(source), 'another handle: a new object');
        assertEqual(dog.owner.name, 'Grace');
    });
    assertEqual(b.objectForPrimaryKey('Person', 7).name, 'Grace');
});

test('delete through every accepted argument kind', () => {
    const db = open();
    let people, dogs;
    db.write(() => {
        people = [1, 2, 3, 4].map(id => db.create('Person', {id, name: 'p' + id}));
        dogs = db.create('Person', {id: 5, name: 'owner', dogs: [{name: 'a'}, {name: 'b'}]}).dogs;
    });
    assertThrows(() => db.delete(people[0]), 'Can only delete objects within a transaction.');
    assertThrows(() => db.deleteAll(), 'Can only delete objects within a transaction.');
    db.write(() => {
        db.delete(people[0]);
        assertEqual(people[0].isValid(), false);
        assertThrows(() => people[0].name, 'Accessing object of type Person which has been invalidated or deleted');
        assertThrows(() => db.delete(people[0]),
                     'Object is invalid. Either it has been previously deleted or the Ombix it belongs to has been closed.');
        for (const call of ['linkingObjectsCount()', "linkingObjects('Dog', 'owner')"])
            assertThrows(() => eval('people[0].' + call),
                         'Accessing object of type Person which has been invalidated or deleted');
        db.delete(people[2]);
        // [p2, p3 (deleted), p4]: p4 goes, then the walk stops at p3 and p2 stays.
        assertThrows(() => db.delete([people[1], people[2], people[3]]),
                     'Object is invalid. Either it has been previously deleted or the Ombix it belongs to has been closed.');
        assertEqual(people[3].isValid(), false);
        assertEqual(people[1].isValid(), true);
        db.delete(dogs);
        assertEqual(db.objects('Dog').length, 0, 'the list\'s objects went');
        assertEqual(db.objectForPrimaryKey('Person', 5).dogs.length, 0);
        db.delete(db.objects('Person'));
        assertEqual(people[1].isValid(), false);
        for (const bad of [{}, [{}], [1]])
            assertThrows(() => db.delete(bad));
        assertThrows(() => db.delete({}),
                     "Argument to 'delete' must be a Ombix object or a collection of Ombix objects.");
    });
    assertEqual(db.empty, true);
});

test('delete refuses an object of another database', () => {
    const a = open();
    const b = open();
    let foreign, own;
    a.write(() => { a.create('Tag', {label: 'mine-0', uses: 0}); foreign = a.create('Tag', {label: 'mine-1', uses: 1}); });
    b.write(() => { b.create('Tag', {label: 'theirs-0', uses: 0}); own = b.create('Tag', {label: 'theirs-1', uses: 1}); });
    b.write(() => {
        assertThrows(() => b.delete(foreign), 'Ombix object is from another Ombix');
        assertThrows(() => b.delete(a.objects('Tag')), 'Ombix object is from another Ombix');
    });
    assertEqual(own.isValid(), true, 'the row at the same index stays');
    assertEqual(b.objectForPrimaryKey('Tag', 'theirs-1').uses, 1);
    b.write(() => b.deleteAll());
    assertEqual(b.empty, true);
    assertEqual(a.empty, false);
});

test('getters and the schema', () => {
    const db = open({schemaVersion: 4});
    assertEqual(db.schemaVersion, 4);
    assertEqual(db.readOnly, false);
    assertEqual(db.inMemory, false);
    assertEqual(db.empty, true);
    assertEqual(db.isInTransaction, false);
    assertEqual(db.schema.map(s => s.name).join(), 'Dog,Person,Tag');
    assertEqual(db.schema[1].primaryKey, 'id');
    assertThrows(() => { db.path = 'x'; }, "Cannot assign to read only property 'path'");
    assertEqual(Ombix.schemaVersion(db.path), 4);
    assertEqual(Ombix.schemaVersion('never-opened.ombix'), -1);
    db.close();
    assertEqual(db.isClosed, true);
    assertEqual(new Ombix({path: db.path, readOnly: true, schema, schemaVersion: 4}).readOnly, true);
    assertThrows(() => db.create('Dog', {name: 'x'}), 'Cannot access ombix that has been closed.');
    assertThrows(() => db.addListener('change', () => {}), 'Cannot access ombix that has been closed.');
});

test('writeCopyTo, deleteModel and deleteFile', () => {
    const db = open();
    db.write(() => db.create('Tag', {label: 'a', uses: 1}));
    assertThrows(() => db.writeCopyTo(), "At least path has to be provided for 'writeCopyTo'");
    assertThrows(() => db.writeCopyTo(5), "Argument to 'writeCopyTo' must be a String.");
    assertThrows(() => db.writeCopyTo('/tmp/x', 'key'), "Encryption key for 'writeCopyTo' must be a Binary.");
    const copyPath = db.path.replace(/[^/]*$/, 'copy.ombix');
    db.writeCopyTo(copyPath);
    assertEqual(new Ombix({path: copyPath}).objects('Tag') instanceof Ombix.Results, true);
    // Only a new file in a folder that is there: the refusal says what the target is.
    const folder = db.path.replace(/\/[^/]*$/, '');
    const notNew = ' A copy is written only as a new file.';
    const targets = [
        ['', 'Cannot write a copy to an empty path: it names no file.'],
        ['.', "Cannot write a copy to '.': the path leads to a folder, not to a file." + notNew],
        [folder, "Cannot write a copy to '" + folder + "': the path leads to a folder, not to a file." + notNew],
        [folder + '/new/', "Cannot write a copy to '" + folder + "/new/': the path leads to a folder, not to a file." +
            notNew],
        ['/dev/null', "Cannot write a copy to '/dev/null': the path leads to a pipe, a device or a socket, not to a " +
            'file.' + notNew],
        [copyPath, "File at path '" + copyPath + "' already exists."],
        [folder + '/missing/copy.ombix', "Directory at path '" + folder + "/missing/copy.ombix' does not exist."],
    ];
    for (const [target, message] of targets)
        assertThrows(() => db.writeCopyTo(target), message);
    assertEqual(Ombix.schemaVersion(folder + '/missing/copy.ombix'), -1);

    assertThrows(() => db.deleteModel('Tag'), 'Cannot modify managed objects outside of a write transaction.');
    assertEqual(db.objectForPrimaryKey('Tag', 'a').uses, 1);
    db.write(() => db.deleteModel('Tag'));
    db.close();

    assertThrows(() => Ombix.deleteFile('x'), 'Invalid argument, expected a Ombix configuration object');
    // The ".note" pipe and ".management" are missing: the rest still goes.
    Ombix.deleteFile({path: db.path});
    assertEqual(Ombix.schemaVersion(db.path), -1);
    Ombix.deleteFile({path: 'never-there.ombix'});
});

// A key store that failed gives back an empty key: it is a key given, refused
// as any other length is, and nothing is opened or written in the clear for
// it, by the open, a copy or the version's look.
test('an encryption key of other than 64 bytes is refused, an empty one too, and nothing is written without it', () => {
    const wrongLength = 'Encryption key must be 64 bytes.';
    const key = new Uint8Array(64).fill(7);
    const db = open({encryptionKey: key});
    db.write(() => db.create('Tag', {label: 'secret', uses: 1}));
    const copyPath = db.path.replace(/[^/]*$/, 'copy-' + freshPath());
    const wrongKeys = [
        ['an empty typed array', new Uint8Array(0)],
        ['an empty ArrayBuffer', new ArrayBuffer(0)],
        ['63 bytes', new Uint8Array(63)],
        ['65 bytes', new Uint8Array(65)],
    ];
    for (const [label, wrong] of wrongKeys) {
        const path = freshPath();
        for (const [call, fn] of [
            ['new Ombix', () => new Ombix({path, schema, encryptionKey: wrong})],
            ['writeCopyTo', () => db.writeCopyTo(copyPath, wrong)],
            ['Ombix.schemaVersion', () => Ombix.schemaVersion(db.path, wrong)],
        ]) {
            let answer = 'returned';
            try { fn(); } catch (e) { answer = e.message; }
            assertEqual(answer, wrongLength, label + ', ' + call);
        }
        assertEqual(Ombix.schemaVersion(path), -1, label + ': no file made');
        assertEqual(Ombix.schemaVersion(copyPath), -1, label + ': no copy written');
    }
    db.writeCopyTo(copyPath, key);
    db.close();
    const copy = new Ombix({path: copyPath, encryptionKey: key});
    assertEqual(copy.objects('Tag')[0].label, 'secret');
    copy.close();
});

test('a picked file that is no database is refused by schemaVersion and opening, and nothing is left beside it', () => {
    const notAnOmbixFile = "Not an Ombix file";
    const cases = [
        ['a short text', 'shopping: milk, bread\n'],
        ['a text past a page', 'a line of notes\n'.repeat(1000)],
    ];
    for (const [label, text] of cases) {
        writeFile('picked/notes.txt', text);
        const calls = {
            'Ombix.schemaVersion': () => Ombix.schemaVersion('picked/notes.txt'),
            'new Ombix': () => new Ombix({path: 'picked/notes.txt'}),
            'new Ombix, readOnly': () => new Ombix({path: 'picked/notes.txt', readOnly: true}),
        };
        for (const [name, call] of Object.entries(calls)) {
            let answer = 'returned';
            try { call(); } catch (e) { answer = e.message; }
            assert(answer.includes(notAnOmbixFile), label + ', ' + name + ': ' + answer);
            assertEqual(JSON.stringify(folderContents('picked')), JSON.stringify({'notes.txt': text.length > 64 ?
                '<' + text.length + ' bytes>' : text}), label + ', ' + name + ' left');
        }
    }
    // An empty file has no version yet, and asking makes no database of it.
    writeFile('picked/empty.txt', '');
    assertEqual(Ombix.schemaVersion('picked/empty.txt'), -1);
    assertEqual(JSON.stringify(folderContents('picked')),
                JSON.stringify({'empty.txt': '', 'notes.txt': '<16000 bytes>'}));
});

test('deleteFile refuses a file that an Ombix has open, and deletes nothing', () => {
    const db = open();
    db.write(() => { for (let i = 0; i < 1001; i++) db.create('Dog', {name: 'dog' + i}); });
    const refused = "Cannot delete the Ombix file at path '" + db.path + "': this script has it open (a handle it " +
        "reaches, or one that an object, a collection or a listener it reaches keeps open). Close that handle first.";
    assertThrows(() => Ombix.deleteFile({path: db.path}), refused);
    db.write(() => db.create('Dog', {name: 'last'}));
    db.close();
    const reopened = new Ombix({path: db.path, schema});
    assertEqual(reopened.objects('Dog').length, 1002);
    reopened.close();
    Ombix.deleteFile({path: db.path});
    assertEqual(Ombix.schemaVersion(db.path), -1);
});

// A backup moved over the file while the script still holds the file it
// replaced: that handle holds the path's lock file, and the refused delete
// says so, as it does for the file there now; once it is closed the delete
// goes through.
test('deleteFile refused for a handle of the file that a backup replaced names the script', () => {
    const db = open();
    db.write(() => db.create('Dog', {name: 'before the restore'}));
    const backupPath = db.path.replace(/[^/]*$/, 'backup-' + freshPath());
    const backup = new Ombix({path: backupPath, schema});
    backup.write(() => backup.create('Dog', {name: 'in the backup'}));
    backup.close();
    moveFile(backupPath, db.path);
    assertThrows(() => Ombix.deleteFile({path: db.path}), "Cannot delete the Ombix file at path '" + db.path +
        "': this script has it open (a handle it reaches, or one that an object, a collection or a listener it " +
        "reaches keeps open). Close that handle first.");
    db.close();
    Ombix.deleteFile({path: db.path});
    assertEqual(Ombix.schemaVersion(db.path), -1);
});

// The handle being opened holds the file while its compact-on-launch
// function runs, and is the script's: a delete from the function is refused
// as for any handle the script has open, and the open goes on.
test('deleteFile inside shouldCompactOnLaunch is refused as the script\'s own handle', () => {
    const db = open();
    db.write(() => db.create('Tag', {label: 'kept', uses: 1}));
    db.close();
    let refusal = 'deleted';
    const reopened = new Ombix({path: db.path, schema, shouldCompactOnLaunch() {
        try { Ombix.deleteFile({path: db.path}); } catch (e) { refusal = e.message; }
        return true;
    }});
    assertEqual(refusal, "Cannot delete the Ombix file at path '" + db.path + "': this script has it open (a handle " +
        "it reaches, or one that an object, a collection or a listener it reaches keeps open). Close that handle first.");
    assertEqual(reopened.objects('Tag').length, 1);
    reopened.close();
});

test('one file by its path and through a link made before it', () => {
    const name = freshPath();
    const path = Ombix.defaultPath.replace(/[^/]*$/, name);
    const link = Ombix.defaultPath.replace(/[^/]*$/, 'link-' + name);
    makeLink(name, link);
    // One handle, whichever path comes first: its path is the first one's.
    const byLink = new Ombix({path: link, schema});
    const byPath = new Ombix({path, schema});
    assertEqual(byLink.path, link);
    assertEqual(byPath.path, link);
    let heard = 0;
    byLink.addListener('change', () => heard++);
    byPath.write(() => byPath.create('Dog', {name: 'a'}));
    assert(runLoopUntil(() => heard === 1), 'the handle through the link hears the commit');
    assertEqual(byLink.objects('Dog').length, 1);
    const own = new Ombix({path, schema, _cache: false});
    assertEqual(own.path, path);
    own.close();
    for (const p of [path, link]) {
        assertThrows(() => Ombix.deleteFile({path: p}), "Cannot delete the Ombix file at path '" + p +
            "': this script has it open (a handle it reaches, or one that an object, a collection or a listener " +
            "it reaches keeps open). Close that handle first.");
    }
    byPath.close();
    assertEqual(byLink.isClosed, true);
    const byPathFirst = new Ombix({path, schema});
    const thenByLink = new Ombix({path: link, schema});
    assertEqual(thenByLink.path, path);
    thenByLink.close();
    assertEqual(byPathFirst.isClosed, true);
    assertEqual(Ombix.schemaVersion(path), 0);
    // The file goes with its companions; the link stays and leads to the next one.
    Ombix.deleteFile({path: link});
    assertEqual(Ombix.schemaVersion(path), -1);
    new Ombix({path: link, schema, schemaVersion: 3}).close();
    assertEqual(Ombix.schemaVersion(path), 3);
});

test('a link turned to another file leads the next open to that file', () => {
    const one = freshPath(), two = freshPath();
    const link = Ombix.defaultPath.replace(/[^/]*$/, 'link-' + one);
    const seeded = new Ombix({path: two, schema});
    seeded.write(() => seeded.create('Dog', {name: 'in two'}));
    seeded.close();
    makeLink(one, link);
    const first = new Ombix({path: link, schema});
    makeLink(two, link);
    const again = new Ombix({path: link, schema});
    assertEqual(again.objects('Dog').length, 1);
    again.write(() => again.create('Dog', {name: 'second open'}));
    again.close();
    // Another handle: the first one stays open, on its own file.
    assertEqual(first.isClosed, false);
    assertEqual(first.objects('Dog').length, 0);
    first.close();
    const byPath = new Ombix({path: two, schema});
    assertEqual(Array.from(byPath.objects('Dog'), d => d.name).join(), 'in two,second open');
    byPath.close();
});

test('change listeners', () => {
    const db = open();
    const calls = [];
    const first = function(database, name) {
        calls.push(['first', name, this === database, database !== db, database.path === db.path]);
    };
    assertThrows(() => db.addListener('changes', first), "Only the 'change' notification name is supported.");
    assertThrows(() => db.addListener('change', 5), "JS value must be of type 'function', got (5)");
    assertThrows(() => db.removeAllListeners('other'), "Only the 'change' notification name is supported.");
    db.addListener('change', first);
    db.addListener('change', first);
    const selfRemoving = () => { calls.push(['self']); db.removeListener('change', selfRemoving); };
    db.addListener('change', selfRemoving);
    db.write(() => db.create('Tag', {label: 'a', uses: 1}));
    assertEqual(JSON.stringify(calls), '[["first","change",true,true,true],["self"]]');

    calls.length = 0;
    const thrown = {listener: 'threw'};
    const thrower = () => { throw thrown; };
    db.addListener('change', thrower);
    db.addListener('change', () => calls.push(['after']));
    let caught;
    try { db.write(() => db.create('Tag', {label: 'b', uses: 1})); } catch (e) { caught = e; }
    assert(caught.cause === thrown, 'the listener exception reaches the committing call');
    assertEqual(caught.message, 'The write was committed, but a change listener threw: [object Object]');
    assertEqual(JSON.stringify(calls), '[["first","change",true,true,true]]', 'the delivery stopped');
    assertEqual(db.objectForPrimaryKey('Tag', 'b').uses, 1, 'the commit took effect');

    db.removeListener('change', thrower);
    db.removeAllListeners();
    calls.length = 0;
    db.write(() => db.create('Tag', {label: 'c', uses: 1}));
    assertEqual(calls.length, 0);
});

// A write deletes objects and is cancelled, or its function throws: the
// objects, as their rows, are back with their values and their links.
test('objects deleted in a cancelled write are valid again, with their values and linking objects', () => {
    const db = open();
    db.write(() => {
        const ada = db.create('Person', {id: 1, name: 'Ada', dogs: [{name: 'Rex', age: 3}]});
        db.create('Dog', {name: 'Fido', age: 2, owner: ada});
        db.create('Person', {id: 2, name: 'Bob'});
    });
    const ada = db.objectForPrimaryKey('Person', 1), bob = db.objectForPrimaryKey('Person', 2);
    const rex = ada.dogs[0];
    const pets = ada.pets, linking = ada.linkingObjects('Dog', 'owner');
    const names = (collection) => Array.from(collection, (dog) => dog.name).join();
    for (const cancel of ['cancelTransaction', 'an exception', 'deleteAll']) {
        const remove = () => {
            if (cancel === 'deleteAll')
                return db.deleteAll();
            db.delete(ada);
            db.delete(rex);
            db.delete(db.objects('Dog').filtered('name == "Fido"'));
        };
        if (cancel === 'an exception') {
            assertThrows(() => db.write(() => { remove(); throw new Error('undo'); }), 'undo');
        } else {
            db.beginTransaction();
            remove();
            assertEqual(ada.isValid() || rex.isValid(), false, cancel);
            db.cancelTransaction();
        }
        assertEqual(ada.isValid(), true, cancel);
        assertEqual(rex.isValid(), true, cancel);
        assertEqual(`${ada.id} ${ada.name} ${rex.name} ${rex.age} ${bob.name}`, '1 Ada Rex 3 Bob', cancel);
        assertEqual(names(ada.dogs), 'Rex', cancel);
        assertEqual(names(pets), 'Fido', cancel);
        assertEqual(names(linking), 'Fido', cancel);
        assertEqual(names(ada.linkingObjects('Dog', 'owner')), 'Fido', cancel);
    }
    db.write(() => { ada.name = 'Ada L'; });
    assertEqual(db.objectForPrimaryKey('Person', 1).name, 'Ada L');
    db.close();
});

// A snapshot taken before a write that deletes some of its objects and is
// cancelled reads them again, at their places, as their rows are back.
test('snapshots read the objects a cancelled write deleted', () => {
    const db = open();
    db.write(() => {
        const ada = db.create('Person', {id: 1, name: 'Ada'});
        for (let i = 0; i < 6; i++)
            ada.dogs.push(db.create('Dog', {name: 'd' + i, age: i}));
    });
    const dogs = db.objects('Dog');
    const byAge = (age) => dogs.filtered('age == $0', age)[0];
    const ada = db.objectForPrimaryKey('Person', 1);
    const cases = {
        'one object': () => db.delete(byAge(3)),
        'the last object': () => db.delete(byAge(5)),
        'several objects': () => { db.delete(byAge(0)); db.delete(byAge(4)); db.delete(byAge(1)); },
        'an object whose place the last one takes, then that one': () => { db.delete(byAge(1)); db.delete(byAge(5)); },
        'every object (deleteAll)': () => db.deleteAll(),
        'a deletion, then a new object': () => { db.delete(byAge(2)); db.create('Dog', {name: 'new', age: 9}); },
    };
    const names = (collection) => Array.from(collection, (dog) => (dog === null ? 'null' : dog.name)).join();
    for (const [what, remove] of Object.entries(cases)) {
        for (const readDuring of [false, true]) {
            const label = what + (readDuring ? ', read during the write' : '');
            const all = dogs.snapshot(), sorted = dogs.sorted('age', true).snapshot(), listed = ada.dogs.snapshot();
            const before = [names(all), names(sorted), names(listed)];
            db.beginTransaction();
            remove();
            if (readDuring)
                assertEqual(names(all).includes('null'), true, label);
            db.cancelTransaction();
            assertEqual([names(all), names(sorted), names(listed)].join(' | '), before.join(' | '), label);
            assertEqual(all[2].age, 2, label);
        }
    }
    // Kept, the deletion reads as null.
    const all = dogs.snapshot();
    db.write(() => db.delete(byAge(3)));
    assertEqual(names(all), 'd0,d1,d2,null,d4,d5');
    db.close();
});

// A listener removed and added again by an earlier listener of the same
// delivery is a new registration: not called in it, called in the next one.
test('change listeners: one removed and added again during a delivery hears the next version', () => {
    const db = open();
    const calls = [];
    const later = () => calls.push('later');
    let version = 0;
    const readding = () => {
        calls.push('readding ' + (++version));
        if (version === 1) {
            db.removeListener('change', later);
            db.addListener('change', later);
        }
    };
    db.addListener('change', readding);
    db.addListener('change', later);
    db.write(() => db.create('Tag', {label: 'a', uses: 1}));
    assertEqual(calls.join(), 'readding 1');
    db.write(() => db.create('Tag', {label: 'b', uses: 1}));
    assertEqual(calls.join(), 'readding 1,readding 2,later');
    db.removeAllListeners();
});

// A change listener throws from a commit: the commit stands, the caller is
// told so, and every collection listener, of this handle or of another handle
// of the file, hears of the commit at once.
test('a change listener that throws from a commit hides the commit from nobody', () => {
    for (const how of ['write', 'commitTransaction']) {
        const db = open();
        const other = new Ombix({path: db.path, schema, _cache: false});
        const heard = {own: [], other: []};
        const ownTags = db.objects('Tag'), otherTags = other.objects('Tag');
        ownTags.addListener((tags, changes) => heard.own.push(`${tags.length} [${changes.insertions}]`));
        otherTags.addListener((tags, changes) => heard.other.push(`${tags.length} [${changes.insertions}]`));
        assert(runLoopUntil(() => heard.own.length === 1 && heard.other.length === 1), how + ': the first calls');
        const thrown = new Error('listener failed');
        db.addListener('change', () => { throw thrown; });
        let caught;
        try {
            if (how === 'write') {
                db.write(() => db.create('Tag', {label: 'a', uses: 1}));
            } else {
                db.beginTransaction();
                db.create('Tag', {label: 'a', uses: 1});
                db.commitTransaction();
            }
        } catch (e) { caught = e; }
        assertEqual(caught && caught.message,
                    'The write was committed, but a change listener threw: Error: listener failed', how);
        assert(caught.cause === thrown, how + ': the thrown value is the cause');
        assertEqual(db.isInTransaction, false, how);
        assertEqual(db.objects('Tag').length, 1, how + ': the commit stands');
        assert(runLoopUntil(() => heard.own.length === 2 && heard.other.length === 2, 2000),
               how + ': heard ' + JSON.stringify(heard));
        assertEqual(JSON.stringify(heard), JSON.stringify({own: ['0 []', '1 [0]'], other: ['0 []', '1 [0]']}), how);
        db.removeAllListeners();
        ownTags.removeAllListeners();
        otherTags.removeAllListeners();
        other.close();
        db.close();
    }
});

test('objects of a database opened without a schema read on after another handle adds types', () => {
    const path = freshPath();
    const first = new Ombix({path, schema});
    first.write(() => {
        first.create('Dog', {name: 'Rex', age: 3});
        first.create('Tag', {label: 'a', uses: 2});
    });
    first.close();
    // The reader takes the file's schema, and takes it anew whenever another
    // handle adds a type and the reader advances.
    const reader = new Ombix({path, _cache: false});
    const dog = reader.objects('Dog')[0];
    const tag = reader.objectForPrimaryKey('Tag', 'a');
    const dogs = reader.objects('Dog');
    assertEqual(dog.name, 'Rex');
    const types = schema.slice();
    let age = 3;
    for (let round = 1; round <= 3; ++round) {
        types.push({name: 'Extra' + round, properties: {n: 'int'}});
        new Ombix({path, schema: types, _cache: false}).close();
        reader.write(() => {});
        assertEqual([dog.name, dog.age, dog['name'], tag.label, tag.uses].join(), 'Rex,' + age + ',Rex,a,2',
                    'round ' + round);
        assertEqual(Object.keys(dog).join(), 'name,age,owner');
        assertEqual(dog.objectSchema().name, 'Dog');
        assertEqual(dogs[0].name + dogs.filtered('age == $0', age)[0].age, 'Rex' + age);
        age = 10 + round;
        reader.write(() => { dog.age = age; });
        assertEqual(dog.age, age);
    }
    assertEqual(reader.schema.length, schema.length + 3);
    reader.close();
});

test('with a collection listener, a change listener hears each commit once and cannot leave a write open', () => {
    const path = freshPath();
    const db = new Ombix({path, schema});
    const other = new Ombix({path, schema, _cache: false});
    const tags = db.objects('Tag');
    // A registered collection listener makes every write begin by looking
    // for newer versions.
    tags.addListener(() => {});
    let heard = 0;
    const counter = () => ++heard;
    db.addListener('change', counter);
    db.write(() => db.create('Tag', {label: 'a', uses: 1}));
    db.beginTransaction();
    db.create('Tag', {label: 'b', uses: 1});
    db.commitTransaction();
    assertEqual(heard, 2, 'one call per commit');

    const thrown = {listener: 'threw'};
    const thrower = () => { throw thrown; };
    db.addListener('change', thrower);
    const attempts = [
        // The listener throws after the commit, which stands.
        ['own commit', () => {}, 'c', true],
        // The write begins on the other handle's newer version, and the
        // listener throws inside the beginning: nothing of the write is done.
        ['newer version', () => other.write(() => other.create('Tag', {label: 'x', uses: 1})), 'd', false],
    ];
    for (const [what, before, label, written] of attempts) {
        before();
        let caught;
        try { db.write(() => db.create('Tag', {label, uses: 1})); } catch (e) { caught = e; }
        assert((written ? caught.cause : caught) === thrown, what + ': the listener exception reaches write');
        assertEqual(db.isInTransaction, false, what);
        assertEqual(db.objectForPrimaryKey('Tag', label) !== undefined, written, what);
        caught = undefined;
        try { db.beginTransaction(); } catch (e) { caught = e; }
        assertEqual(db.isInTransaction, caught === undefined, what + ': beginTransaction');
        if (db.isInTransaction)
            db.cancelTransaction();
    }
    db.removeListener('change', thrower);
    heard = 0;
    db.write(() => db.create('Tag', {label: 'e', uses: 1}));
    assertEqual(heard, 1);
    assertEqual(tags.filtered('label == "e"').length, 1);
    other.close();
    db.close();
});

test('a user class gives database objects its prototype and constructor', () => {
    let constructed = 0;
    function Walker() { ++constructed; }
    Walker.schema = {name: 'Walker', properties: {name: 'string', steps: 'int', friend: 'Walker'}};
    // Inheriting from Ombix.Object keeps the methods of database objects.
    Walker.prototype = Object.create(Ombix.Object.prototype);
    Walker.prototype.describe = function() { return this.name + ' walked ' + this.steps; };
    Walker.prototype.name = 'shadowed';
    const db = new Ombix({path: freshPath(), schema: [Walker]});
    let w;
    db.write(() => {
        w = db.create(Walker, {name: 'Ann', steps: 3, friend: {name: 'Bob', steps: 5}});
    });
    assert(w instanceof Walker);
    assertEqual(w.describe(), 'Ann walked 3', 'schema properties shadow the prototype');
    assertEqual(w.friend.describe(), 'Bob walked 5');
    assertEqual(db.objects(Walker) instanceof Ombix.Results, true);
    assert(w.friend._isSameObject(w.friend) && w.friend !== w.friend);
    assertEqual(constructed, 6, 'one run per instance handed out, links included');
    assertEqual(Object.keys(w).join(), 'name,steps,friend');
    w.extra = 'only here';
    assertEqual(db.objects(Walker) && db.create === db.create, true);
    assertEqual(w.extra, 'only here');
    assertThrows(() => { w.steps = 4; }, 'Cannot modify managed objects outside of a write transaction.');
    db.write(() => {
        assertThrows(() => { w.steps = 'x'; }, "Walker.steps must be of type 'number', got 'string' ('x')");
        w.steps = 4;
    });
    assertEqual(w.steps, 4);

    function Bad() { return {}; }
    Bad.schema = {name: 'Bad', properties: {n: 'int'}};
    const bad = new Ombix({path: freshPath(), schema: [Bad]});
    bad.beginTransaction();
    assertThrows(() => bad.create(Bad, {n: 1}), 'Ombix object constructor must not return another value');
    bad.cancelTransaction();
});

test('every type serves its own properties by name and position', () => {
    // Types with the same property names share their engine class; the same
    // names in another order, names outside ASCII and properties past the
    // class's static ones must still reach their own columns.
    const wide = {};
    for (let k = 0; k < 70; ++k)
        wide['p' + k] = 'int';
    const types = [
        {name: 'Ab', properties: {a: 'int', b: 'string'}},
        {name: 'AbToo', properties: {a: 'int', b: 'string'}},
        {name: 'Ba', properties: {b: 'string', a: 'int'}},
        {name: 'Wide', properties: wide},
        {name: 'Accent', properties: {'größe': 'int', 'naïve': 'string', x: 'int'}},
        {name: 'Holder', properties: {ab: 'Ab', n: 'int', ba: 'Ba[]',
                                      pointers: {type: 'linkingObjects', objectType: 'Pointer', property: 'to'}}},
        {name: 'Pointer', properties: {to: 'Holder'}},
    ];
    const path = freshPath();
    const db = new Ombix({path, schema: types});
    const values = {};
    for (let k = 0; k < 70; ++k)
        values['p' + k] = k * 3;
    let ab, abToo, ba, w, accent, holder;
    db.write(() => {
        ab = db.create('Ab', {a: 1, b: 'one'});
        abToo = db.create('AbToo', {a: 2, b: 'two'});
        ba = db.create('Ba', {a: 3, b: 'three'});
        w = db.create('Wide', values);
        accent = db.create('Accent', {'größe': 4, 'naïve': 'four', x: 5});
        holder = db.create('Holder', {ab, n: 6, ba: [ba]});
        db.create('Pointer', {to: holder});
    });
    const reads = [
        [() => [ab.a, ab.b, abToo.a, abToo.b, ba.a, ba.b].join(), '1,one,2,two,3,three'],
        [() => [w.p0, w.p1, w.p63, w.p64, w.p69].join(), '0,3,189,192,207'],
        [() => [accent['größe'], accent['naïve'], accent.x].join(), '4,four,5'],
        [() => [holder.ab.b, holder.n, holder.ba[0].b, holder.pointers.length].join(), 'one,6,three,1'],
        [() => Object.keys(ba).join(), 'b,a'],
        [() => Object.getOwnPropertyNames(w).join(), Object.keys(wide).join()],
        [() => Object.getOwnPropertyNames(holder).join(), 'ab,n,ba,pointers'],
        [() => [ab.missing, 'a' in ab, 'missing' in ab, ab.hasOwnProperty('b')].join(), ',true,false,true'],
        [() => JSON.stringify(Object.getOwnPropertyDescriptor(ab, 'a')),
         '{"value":1,"writable":false,"enumerable":false,"configurable":true}'],
        [() => Object.getPrototypeOf(ab) === Ombix.Object.prototype && ab instanceof Ombix.Object, true],
        [() => Object.prototype.toString.call(ab), '[object OmbixObject]'],
    ];
    reads.forEach(([read, expected], k) => assertEqual(read(), expected, 'read ' + k));

    assertThrows(() => { ba.a = 9; }, 'Cannot modify managed objects outside of a write transaction.');
    assertThrows(() => { w.p66 = 9; }, 'Cannot modify managed objects outside of a write transaction.');
    db.write(() => {
        ba.a = 30;
        w.p2 = -1;
        w.p66 = -2;
        accent['naïve'] = 'plus';
        holder.n = 60;
        ab.extra = 'plain';
    });
    assertEqual([ba.a, ba.b, w.p2, w.p66, accent['naïve'], holder.n, ab.extra].join(), '30,three,-1,-2,plus,60,plain');
    assertEqual(Object.keys(ab).join(), 'a,b,extra');

    db.write(() => db.delete(ba));
    assertThrows(() => ba.a, 'Accessing object of type Ba which has been invalidated or deleted');
    assertEqual(holder.ba.length + ' ' + holder.ba[0], '0 undefined');
    db.close();

    // The same type with another property list, in one migration: each
    // handle's objects keep their own positions.
    const AbV2 = {name: 'Ab', properties: {c: 'string', a: 'int', b: 'string'}};
    let seen;
    const again = new Ombix({path, schema: [AbV2].concat(types.slice(1)), schemaVersion: 1,
                             migration: (oldDb, newDb) => {
        const before = oldDb.objects('Ab')[0];
        const after = newDb.objects('Ab')[0];
        after.c = before.b + '!';
        seen = [before.a, before.b, after.c, after.a, after.b, Object.keys(before).join(), Object.keys(after).join()];
    }});
    assertEqual(seen.join(' '), '1 one one! 1 one a,b c,a,b');
    assertEqual(again.objects('Ab')[0].c, 'one!');
    again.close();
});

test('object methods', () => {
    const db = open();
    let ada, rex;
    db.write(() => {
        ada = db.create('Person', {id: 1, name: 'Ada'});
        rex = db.create('Dog', {name: 'Rex', owner: ada});
    });
    assertEqual(ada.objectSchema().name, 'Person');
    assertEqual(ada.linkingObjects('Dog', 'owner') instanceof Ombix.Results, true);
    assertThrows(() => ada.linkingObjects('Dog'), 'Invalid arguments');
    assertThrows(() => ada.linkingObjects('Cat', 'x'), "Could not find schema for type 'Cat'");
    assertThrows(() => ada.linkingObjects('Dog', 'x'), "Type 'Dog' does not contain property 'x'");
    assertThrows(() => rex.linkingObjects('Dog', 'owner'), "'Dog.owner' is not a relationship to 'Dog'");
    assertThrows(() => ada._objectId(), '_objectId() can only be used with objects from synced Ombixs.');
    assertThrows(() => ada._objectId(1), 'Invalid arguments: at most 0 expected, but 1 supplied.');
    assertThrows(() => db._objectForObjectId('Person', '{1-2}'),
                 'Ombix._objectForObjectId() can only be used with synced Ombixs.');
    assertThrows(() => db._objectForObjectId('Person'), 'Invalid arguments: 2 expected, but 1 supplied.');
    assertEqual(db.syncSession, null);
    assertThrows(() => db._waitForDownload(() => {}), '_waitForDownload can only be used on a synchronized Ombix.');
    assertThrows(() => db._waitForDownload(5, () => {}), "JS value must be of type 'function', got (5)");
    assertThrows(() => db._waitForDownload(() => {}, () => {}, 3), 'Invalid arguments: at most 2 expected, but 3 supplied.');
    assertThrows(() => ada._isSameObject(), 'Invalid arguments: 1 expected, but 0 supplied.');
    assertThrows(() => ada._isSameObject(5), "JS value must be of type 'object', got (5)");
    assertEqual(ada._isSameObject({}), false);
    const other = new Ombix({path: db.path, schema, _cache: false});
    assertEqual(ada._isSameObject(other.objectForPrimaryKey('Person', 1)), false, 'another handle');
    assertEqual(ada._isSameObject(db.objectForPrimaryKey('Person', 1)), true);
    db.write(() => {
        assertThrows(() => { ada.id = 2; }, "Cannot modify primary key 'Person.id' after creation");
        assertThrows(() => { ada.pets = []; }, "Cannot modify read-only property 'Person.pets'");
    });
});

test('a local database grants every privilege of each level', () => {
    function Walker() {}
    Walker.schema = {name: 'Walker', properties: {name: 'string'}};
    const db = new Ombix({path: freshPath(), schema: schema.concat([Walker])});
    let rex;
    db.write(() => { rex = db.create('Dog', {name: 'Rex'}); });
    const cases = [
        [[], 'read,update,modifySchema,setPermissions'],
        [['Dog'], 'read,update,create,subscribe,setPermissions'],
        [[Walker], 'read,update,create,subscribe,setPermissions'],
        [[rex], 'read,update,delete,setPermissions'],
    ];
    for (const [args, names] of cases) {
        const privileges = db.privileges(...args);
        assertEqual(Object.keys(privileges).join(), names, String(args));
        assertEqual(Object.values(privileges).every(v => v === true), true, String(args));
    }
    assertThrows(() => db.privileges(undefined), "objectType must be of type 'string', got (undefined)");
    assertThrows(() => db.privileges('Cat'), "Object type 'Cat' not found in schema.");
    assertThrows(() => db.privileges(''), 'objectType cannot be empty');
    assertThrows(() => db.privileges(function Cat() {}), 'Constructor was not registered in the schema for this Ombix');
    assertThrows(() => db.privileges('Dog', 1), 'Invalid arguments: at most 1 expected, but 2 supplied.');
    db.write(() => db.delete(rex));
    assertThrows(() => db.privileges(rex), 'Accessing object of type Dog which has been invalidated or deleted');
});

test('clearTestState closes every handle and deletes the files', () => {
    const db = open();
    db.write(() => db.create('Tag', {label: 'a', uses: 1}));
    assertThrows(() => Ombix.clearTestState(1), 'Invalid arguments: at most 0 expected, but 1 supplied.');
    Ombix.clearTestState();
    assertEqual(db.isClosed, true);
    assertEqual(Ombix.schemaVersion(db.path), -1);
    Ombix.copyBundledOmbixFiles(); // no resource directory: nothing to copy
    assertEqual(open().empty, true);
});

test('a listener may close the database it hears', () => {
    const db = open();
    let heard = 0;
    db.addListener('change', (database) => { ++heard; database.close(); });
    db.addListener('change', () => ++heard);
    db.write(() => db.create('Tag', {label: 'a', uses: 1}));
    assertEqual(heard, 1, 'nothing is called once the database closed');
    assertEqual(db.isClosed, true);
    assertThrows(() => db.objects('Tag'), 'Cannot access ombix that has been closed.');
});

// What a 'change' listener does to the others of the same delivery: the first
// of `a`, `b` and `c` (added in that order) to hear a commit acts, and each
// listener reads the database it is given.
test('a change listener removed or closed by another of its delivery is not called', () => {
    const cases = [
        // [name, what a does, what b does, the calls of two commits ('?' when
        // the database read wrong), what c does]
        ['removes b', (db, l) => db.removeListener('change', l.b), null, 'a1 c1 | a2 c2'],
        ['removes c', (db, l) => db.removeListener('change', l.c), null, 'a1 b1 | a2 b2'],
        ['removes itself', (db, l) => db.removeListener('change', l.a), null, 'a1 b1 c1 | b2 c2'],
        ['removes all', (db) => db.removeAllListeners(), null, 'a1 |'],
        ['closes the database', (db) => db.close(), null, 'a1 |'],
        ['removes b, which c adds back', (db, l) => db.removeListener('change', l.b),
         null, 'a1 c1 | a2 c2 b2', (db, l) => db.addListener('change', l.b)],
        ['adds d, heard from the next commit', (db, l) => db.addListener('change', l.d), null,
         'a1 b1 c1 | a2 b2 c2 d2'],
        ['nothing; b removes a', null, (db, l) => db.removeListener('change', l.a), 'a1 b1 c1 | b2 c2'],
        ['nothing; b closes the database', null, (db) => db.close(), 'a1 b1 |'],
    ];
    const failures = [];
    for (const [name, aDoes, bDoes, expected, cDoes] of cases) {
        const db = open();
        const calls = [];
        let commit = 0;
        const l = {};
        for (const key of ['a', 'b', 'c', 'd']) {
            l[key] = (database) => {
                calls.push(key + commit + (database.objects('Tag').length === commit ? '' : '?'));
                const act = {a: aDoes, b: bDoes, c: cDoes}[key];
                if (act && commit === 1)
                    act(db, l);
            };
        }
        for (const key of ['a', 'b', 'c'])
            db.addListener('change', l[key]);
        for (commit = 1; commit <= 2; ++commit) {
            if (db.isClosed)
                break;
            try {
                db.write(() => db.create('Tag', {label: 't' + commit, uses: commit}));
            } catch (e) {
                calls.push('threw ' + e.message);
            }
            if (commit === 1)
                calls.push('|');
        }
        if (calls.join(' ') !== expected)
            failures.push(name + ': ' + calls.join(' '));
    }
    assertEqual(failures.join('\n'), '');
});

// Each cycle opens a handle of its own beside `db`, listens to its objects,
// writes, stops listening and closes, keeping the collection as a program
// (or a collector that has not run yet) would.
test('a closed handle leaves nothing running behind the collections it kept', () => {
    const db = open();
    db.write(() => db.create('Tag', {label: 'first', uses: 0}));
    const kept = [];
    let heard = 0;
    const cycles = 100;
    for (let i = 1; i <= cycles; ++i) {
        const other = new Ombix({path: db.path, schema, _cache: false});
        const tags = other.objects('Tag');
        const listener = () => ++heard;
        tags.addListener(listener);
        assert(runLoopUntil(() => heard === 2 * i - 1), 'the first call');
        other.write(() => other.create('Tag', {label: 't' + i, uses: i}));
        assert(runLoopUntil(() => heard === 2 * i), 'the change');
        tags.removeListener(listener);
        other.close();
        kept.push(tags);
    }
    assert(runLoopUntil(() => notifiersHeld(db.path) === 0), 'notifiers held: ' + notifiersHeld(db.path));
    assertThrows(() => kept[0].length, 'Access to invalidated Results objects');
    assertEqual(db.objects('Tag').length, cycles + 1);
    db.close();
});

test('compacting is refused while anything else has the file open, and touches nothing then', () => {
    const db = open();
    db.write(() => db.create('Tag', {label: 'a', uses: 1}));
    const tags = db.objects('Tag');
    const sizes = [];
    tags.addListener((collection) => sizes.push(collection.length));
    assert(runLoopUntil(() => sizes.length === 1));
    assertEqual(db.compact(), false, 'the listener works on a session of its own');
    assertEqual(tags.length, 1);
    db.write(() => db.create('Tag', {label: 'b', uses: 2}));
    assert(runLoopUntil(() => sizes.length === 2));
    assertEqual(sizes.join(), '1,2');
    tags.removeAllListeners();
    db.close();
    assertThrows(() => db.compact(), 'Cannot access ombix that has been closed.');
});
