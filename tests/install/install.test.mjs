// The program as a user installs it: `cmake --install` into a temporary prefix gives the
// program with its window module beside it and a link to it in bin, the menu entry, the icons
// and the metadata, which the desktop's own validators accept, and the manual page, which man
// renders; the installed program runs a pass and opens its window with the installed module;
// and `cpack -G DEB` packs the same files with the packages they need, as a package that
// Debian's lintian accepts and that dpkg removes whole.
//   node install.test.mjs <cmake> <cpack> <build folder> <sample installation>
import fs from 'node:fs';
import path from 'node:path';
import { PRODUCT, check, fail, main, run, start, stop, tempHome, visibleWindows, waitFor } from '../desktop/lib.mjs';

const [cmake, cpack, build, sample] = process.argv.slice(2);
const APP_ID = 'com.vorazida.dedirizer';

// Every file the installation holds, relative to the prefix.
const FILES = [
  'bin/dedirizer',
  'libexec/dedirizer/dedirizer',
  'libexec/dedirizer/dedirizer-desktop.so',
  `share/applications/${APP_ID}.desktop`,
  `share/icons/hicolor/32x32/apps/${APP_ID}.png`,
  `share/icons/hicolor/128x128/apps/${APP_ID}.png`,
  `share/metainfo/${APP_ID}.metainfo.xml`,
  'share/man/man1/dedirizer.1.gz',
  'share/doc/dedirizer/copyright',
  'share/doc/dedirizer/changelog.gz',
];
// Every option of the program, each of which the manual page must describe.
const OPTIONS = ['--once', '--send', '--print', '--hotfix', '--auctionator', '--game', '--autostart'];

async function succeed(what, command, args, env) {
  const r = await run(command, args, env);
  check(r.code === 0, `${what} failed with ${r.code}:\n${r.stdout}${r.stderr}`);
  return r;
}

function filesUnder(root, rel = '') {
  return fs.readdirSync(path.join(root, rel), { withFileTypes: true }).flatMap((entry) => {
    const name = path.posix.join(rel, entry.name);
    return entry.isDirectory() ? filesUnder(root, name) : [name];
  });
}

function pngSize(file) {
  const bytes = fs.readFileSync(file);
  check(bytes.subarray(1, 4).toString() === 'PNG', `${file} is no PNG image`);
  return `${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`;
}

// The package that holds a library file, as dpkg knows it: merged /usr means the loader's
// path may be the other spelling of the one dpkg recorded.
async function owningPackage(file) {
  const spellings = [file, file.startsWith('/usr/') ? file.slice(4) : `/usr${file}`, fs.realpathSync(file)];
  for (const spelling of spellings) {
    const r = await run('dpkg-query', ['-S', spelling]);
    if (r.code === 0) return r.stdout.split(':')[0];
  }
  return fail(`no package holds ${file}`);
}

// The libraries an ELF file links, each with the file the loader picks for it.
async function linkedLibraries(file) {
  const dynamic = await succeed(`readelf ${file}`, 'readelf', ['-d', file]);
  const needed = [...dynamic.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  // ldd's lines read "name => file (address)", and for the loader itself "file (address)".
  const found = new Map();
  for (const line of (await succeed(`ldd ${file}`, 'ldd', [file])).stdout.split('\n')) {
    const [name, where] = line.trim().includes(' => ') ? line.trim().split(' => ') : [null, line.trim()];
    const target = where.split(' (')[0];
    if (target.startsWith('/')) found.set(name ?? path.basename(target), target);
  }
  return needed.map((name) => {
    check(found.has(name), `ldd finds no ${name} for ${file}`);
    return { name, file: found.get(name) };
  });
}

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const prefix = fs.realpathSync(fs.mkdtempSync(path.join(home.root, 'prefix-')));

  // The installation holds exactly its files; bin holds a link to the program.
  await succeed('cmake --install', cmake, ['--install', build, '--prefix', prefix]);
  const installed = filesUnder(prefix).sort();
  check(JSON.stringify(installed) === JSON.stringify([...FILES].sort()),
        `the prefix holds ${JSON.stringify(installed)}`);
  const link = fs.readlinkSync(path.join(prefix, 'bin/dedirizer'));
  check(link === '../libexec/dedirizer/dedirizer', `bin/dedirizer links to ${link}`);
  check((fs.statSync(path.join(prefix, 'libexec/dedirizer/dedirizer')).mode & 0o111) !== 0, 'the program is not executable');
  for (const size of ['32x32', '128x128']) {
    const icon = path.join(prefix, `share/icons/hicolor/${size}/apps/${APP_ID}.png`);
    check(pngSize(icon) === size, `the ${size} icon is ${pngSize(icon)}`);
  }

  // The menu entry and the metadata pass the desktop's own checks; the entry names the installed
  // icon and the installed program.
  const entryFile = path.join(prefix, `share/applications/${APP_ID}.desktop`);
  const validated = await succeed('desktop-file-validate', 'desktop-file-validate', [entryFile]);
  check(validated.stdout.trim() === '', `desktop-file-validate says:\n${validated.stdout}`);
  // validate-tree also finds the entry that the metadata launches.
  await succeed('appstreamcli validate-tree', 'appstreamcli', ['validate-tree', '--no-net', prefix]);
  const entry = fs.readFileSync(entryFile, 'utf8');
  check(/^Exec=dedirizer$/m.test(entry), `the entry does not start the installed program:\n${entry}`);
  check(new RegExp(`^Icon=${APP_ID}$`, 'm').test(entry), `the entry does not name the installed icon:\n${entry}`);

  // man renders the manual page without a complaint, with its name line and every option.
  const manPage = path.join(prefix, 'share/man/man1/dedirizer.1.gz');
  const manEnv = { ...process.env, LC_ALL: 'C.UTF-8', MANWIDTH: '80' };
  delete manEnv.MAN_KEEP_FORMATTING;
  const rendered = await succeed('man -l', 'man', ['--warnings', '-l', manPage], manEnv);
  check(rendered.stderr.trim() === '', `man warns about the manual page:\n${rendered.stderr}`);
  check(/^NAME\n\s+dedirizer - \S/m.test(rendered.stdout), `the manual page has no name line:\n${rendered.stdout}`);
  const missing = OPTIONS.filter((option) => !rendered.stdout.includes(option));
  check(missing.length === 0, `the manual page does not describe ${missing.join(', ')}`);

  // The installed program runs a pass over the sample installation.
  const program = path.join(prefix, 'bin/dedirizer');
  const pass = await run(program, ['--once', '--game', sample], home.env);
  check(pass.code === 0 && pass.stdout.startsWith(`${PRODUCT} `),
        `the installed pass ended with ${pass.code}: ${pass.stdout}${pass.stderr}`);

  // ... and opens its window, with the module from the installation's library folder.
  const desktop = start(program, [], home.env);
  cleanup(() => stop(desktop));
  await waitFor('the installed program\'s window', async () => {
    if (desktop.done) fail(`the installed program ended: ${desktop.stderr}`);
    return (await visibleWindows()).length === 1 ? true : undefined;
  });
  const maps = fs.readFileSync(`/proc/${desktop.child.pid}/maps`, 'utf8');
  check(maps.includes(path.join(prefix, 'libexec/dedirizer/dedirizer-desktop.so')),
        'the window does not run the installed module');
  await stop(desktop);

  // The Debian package holds the same files under /usr, the same link among them.
  const packages = path.join(home.root, 'packages');
  await succeed('cpack', cpack, ['-G', 'DEB', '-B', packages, '--config', path.join(build, 'CPackConfig.cmake')]);
  const debs = fs.readdirSync(packages).filter((f) => f.endsWith('.deb'));
  check(debs.length === 1, `cpack made ${JSON.stringify(debs)}`);
  const deb = path.join(packages, debs[0]);
  const listing = await succeed('dpkg-deb -c', 'dpkg-deb', ['-c', deb]);
  const packed = listing.stdout.split('\n').filter((l) => l.startsWith('-') || l.startsWith('l'))
    .map((l) => l.split(/\s+/).slice(5).join(' ').replace(/^\.\//, '')).sort();
  const expected = FILES.map((f) => (f === 'bin/dedirizer' ? `usr/${f} -> ${link}` : `usr/${f}`)).sort();
  check(JSON.stringify(packed) === JSON.stringify(expected),
        `the package holds ${JSON.stringify(packed)}`);
  const field = async (name) => (await succeed(`dpkg-deb -f ${name}`, 'dpkg-deb', ['-f', deb, name])).stdout.trim();
  check(await field('Package') === 'dedirizer', `the package is named ${await field('Package')}`);
  const version = await field('Version');
  check(pass.stdout.startsWith(`${PRODUCT} ${version} `), `the package's version ${version} is not the program's`);

  // Debian's checker finds no error and no warning, with the profile of Debian's own lintian.
  const lint = await run('lintian', ['--profile', 'debian', '--fail-on', 'error,warning', deb]);
  const complaints = lint.stdout.split('\n').filter((l) => /^[EW]: /.test(l));
  check(lint.code === 0 && complaints.length === 0,
        `lintian ended with ${lint.code}:\n${lint.stdout}${lint.stderr}`);

  // No maintainer script runs at install or removal, and nothing makes dpkg keep the package's
  // configuration after a removal: a postrm or a conffile would leave it in dpkg's "rc" state
  // until a purge.
  const control = await run('sh', ['-c', 'dpkg-deb --ctrl-tarfile "$1" | tar -t', 'sh', deb]);
  check(control.code === 0, `the package's control archive cannot be listed: ${control.stderr}`);
  const kept = control.stdout.split('\n').map((l) => l.replace(/^\.\//, ''))
    .filter((l) => ['preinst', 'postinst', 'prerm', 'postrm', 'conffiles', 'triggers'].includes(l));
  check(kept.length === 0, `the package carries ${kept.join(', ')}`);

  // The packed program, stripped, runs the same pass.
  const unpacked = path.join(home.root, 'unpacked');
  await succeed('dpkg-deb -x', 'dpkg-deb', ['-x', deb, unpacked]);
  const packedPass = await run(path.join(unpacked, 'usr/bin/dedirizer'), ['--once', '--game', sample], home.env);
  check(packedPass.code === 0 && packedPass.stdout === pass.stdout,
        `the packed program's pass ended with ${packedPass.code}: ${packedPass.stdout}${packedPass.stderr}`);

  // It depends on the package of every library that its two files link, on the tray library
  // the window loads at run time, and on the certificates the site is verified against.
  const depends = (await field('Depends')).split(/,\s*/);
  for (const name of ['libayatana-appindicator3-1 | libappindicator3-1', 'ca-certificates']) {
    check(depends.includes(name), `the package does not depend on ${name}: ${depends.join(', ')}`);
  }
  const alternatives = depends.flatMap((d) => d.split(/\s*\|\s*/).map((a) => a.split(/[\s(]/)[0]));
  for (const file of ['usr/libexec/dedirizer/dedirizer', 'usr/libexec/dedirizer/dedirizer-desktop.so']) {
    for (const library of await linkedLibraries(path.join(unpacked, file))) {
      const owner = await owningPackage(library.file);
      check(alternatives.includes(owner),
            `${file} links ${library.name} of ${owner}, which the package does not depend on: ${depends.join(', ')}`);
    }
  }
});
