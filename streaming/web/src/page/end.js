// The last part of client.js: closes the function page/begin.js opened.

})();
