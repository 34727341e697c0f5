// aedes on port 1883 of the address given, retained messages kept in memory (its default
// persistence); one line on standard error when it listens and for each client that comes or
// goes, which the tests wait for.
const address = process.argv[2] || '127.0.0.1';
const broker = require('aedes')();
const server = require('net').createServer(broker.handle);
const say = (text) => process.stderr.write(text + '\n');
broker.on('client', (client) => say(`client connected ${client.id}`));
broker.on('clientDisconnect', (client) => say(`client disconnected ${client.id}`));
broker.on('clientError', (client, error) => say(`client error ${client.id}: ${error.message}`));
server.listen(1883, address, () => say(`aedes ${require('aedes/package.json').version} listening on ${address}:1883`));
